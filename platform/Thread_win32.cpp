#include <windows.h>

#include "platform/NativeHandle_win32.h"
#include "platform/Thread.h"
#include "platform/ThreadName.h"

#include <array>
#include <string>

namespace platform {

struct Thread::Native {
    HANDLE handle = nullptr;
    DWORD id = 0;
};

namespace {
DWORD WINAPI trampoline(LPVOID start) {
    return static_cast<DWORD>(runThreadStart(static_cast<ThreadStart*>(start)));
}
} // namespace

void nameCurrentThread(const char* name) {
    if (!name || name[0] == '\0') {
        return;
    }
    // Windows 10 1607 and later; older systems (and Wine before 5.x) have no thread names.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const auto set = kernel ? reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
                                  ::GetProcAddress(kernel, "SetThreadDescription")))
                            : nullptr;
    if (set) {
        // The names are ASCII, so each character widens as it is.
        const std::string narrow(name);
        const std::wstring wide(narrow.begin(), narrow.end());
        set(::GetCurrentThread(), wide.c_str());
    }
}

Thread::Native* Thread::launch(ThreadProcedure procedure, void* argument, const char* name) {
    auto* native = new Native;
    auto* start = new ThreadStart{procedure, argument, threadName(name)};
    native->handle = ::CreateThread(nullptr, 0, &trampoline, start, 0, &native->id);
    if (!native->handle) {
        delete start;
        delete native;
        return nullptr;
    }
    return native;
}

Thread::JoinResult Thread::wait(Native& native, const std::chrono::milliseconds* limit) {
    const DWORD result = ::WaitForSingleObject(native.handle, limit ? waitMilliseconds(*limit) : INFINITE);
    if (result == WAIT_TIMEOUT) {
        return JoinResult::TimedOut;
    }
    return result == WAIT_OBJECT_0 ? JoinResult::Joined : JoinResult::Failed;
}

void Thread::release(Native* native, bool) {
    // Closing the handle of a thread that still runs lets the system free it when it ends.
    ::CloseHandle(native->handle);
    delete native;
}

bool Thread::isCurrent() const {
    return held_ && native_->id == ::GetCurrentThreadId();
}

} // namespace platform
