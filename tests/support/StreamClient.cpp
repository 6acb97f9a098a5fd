#include "tests/support/StreamClient.h"

#include "device/SampleBlock.h"
#include "platform/Sleep.h"

#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

using QuillmarkPluginDevices::SampleBlock;

namespace ferrox_test {

StreamClient::StreamClient(unsigned short port, const boost::asio::ip::address& address) : socket_(io_) {
    socket_.connect({address, port});
    // As the companion does: each block goes out as it is written, not held back by Nagle's algorithm for
    // an acknowledgement (which Wine, refusing prompt ones, delays by tens of milliseconds).
    boost::system::error_code ec;
    // With the error_code overload, a refused option leaves a working connection instead of
    // throwing out of the constructor.
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
}

StreamClient::~StreamClient() {
    close();
}

void StreamClient::send(const void* bytes, std::size_t count) {
    // asio's write loops until every byte is out and throws system_error on failure, so it blocks
    // for as long as the device does not read.
    boost::asio::write(socket_, boost::asio::buffer(bytes, count));
}

void StreamClient::sendBlock(const std::vector<double>& values) {
    SampleBlock block;
    // Values past the block's size are dropped.
    std::copy_n(values.begin(), std::min(values.size(), block.values.size()), block.values.begin());
    send(block.values.data(), SampleBlock::kBytes);
}

void StreamClient::sendRamp(int blocks, double step) {
    const auto start = std::chrono::steady_clock::now();
    for (int b = 1; b <= blocks; ++b) {
        sendBlock(rampBlock(step * b));
        // The wait is against an absolute deadline, so sendRamp(300, 100.0) takes about 300 ms,
        // and its last block holds 30000 + k.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(b));
    }
}

bool StreamClient::sendUnlessStopped(const void* bytes, std::size_t count, const std::atomic<bool>& stop) {
    boost::system::error_code ec;
    // In non-blocking mode write_some returns would_block instead of stalling, so the loop can
    // check stop between tries.
    socket_.non_blocking(true, ec);
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count > 0 && !stop.load()) {
        const std::size_t n = socket_.write_some(boost::asio::buffer(next, count), ec);
        // A failed write_some returns 0, so the pointer and count updates below leave things
        // unchanged before the retry.
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } else if (ec) {
            break;
        }
        next += n;
        count -= n;
    }
    socket_.non_blocking(false, ec); // send() relies on blocking writes
    // A raised stop or an error can leave part of a block sent, and then count stays nonzero.
    return count == 0;
}

void StreamClient::reset() {
    boost::system::error_code ec;
    // With linger on and a zero timeout, close discards unsent data and sends a reset.
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
}

void StreamClient::close() {
    boost::system::error_code ec;
    // Errors are ignored so the destructor never throws, including after reset has already closed
    // the socket.
    socket_.close(ec);
}

std::vector<double> rampBlock(double base) {
    std::vector<double> values(SampleBlock::kValues);
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Block n of BlockStreamer gets rampBlock(1000 n), so value k reads 1000 n + k; block 3
        // gives 3000, 3001, and so on.
        values[k] = base + static_cast<double>(k);
    }
    return values;
}

// The thread starts here. thread_ is declared after stop_ and connections_, so both are
// initialised before run reads them.
BlockStreamer::BlockStreamer(unsigned short port, std::chrono::milliseconds connectionLife)
    : thread_([this, port, connectionLife] { run(port, connectionLife); }) {}

BlockStreamer::~BlockStreamer() {
    // stop_ must be raised before the join, or run's loops would never end.
    stop_ = true;
    thread_.join();
}

void BlockStreamer::run(unsigned short port, std::chrono::milliseconds connectionLife) {
    double n = 0;
    while (!stop_.load()) {
        try {
            // The constructor throws system_error while nothing listens, which the catch below
            // handles.
            StreamClient client(port);
            ++connections_;
            // Deadlines move 1 ms per block, so a connectionLife of 20 ms sends about 20 blocks. n
            // lives outside the loop, so values keep rising across reconnections.
            auto due = platform::SteadyClock::now();
            const auto end = due + connectionLife;
            while (!stop_.load() && due < end) {
                const std::vector<double> values = rampBlock(1000.0 * ++n);
                if (!client.sendUnlessStopped(values.data(), SampleBlock::kBytes, stop_)) {
                    // The send failed or stop was raised. The client's destructor closes the
                    // socket, and the outer loop reconnects unless stopped.
                    break;
                }
                due += std::chrono::milliseconds(1);
                platform::sleepUntil(due);
            }
        } catch (const boost::system::system_error&) {
            platform::sleepFor(std::chrono::milliseconds(50)); // nobody listens yet
        }
    }
}

} // namespace ferrox_test
