#!/usr/bin/env bash
# The verdict on a saved run folder of scripts/bench.sh (one folder per row, under runs/) or of
# scripts/soak.sh: the judge's rules (scripts/judge.py) over the three witnesses the folder keeps, the
# packet capture of the stream port, the frames' block numbers and the device's ledger.
#
# Usage: scripts/judge.sh RUN_FOLDER [--json FILE] [--quiet]
#        scripts/judge.sh --rules          (the rules' text)
# Exit code 0 PASS, 1 FAIL, 2 not a readable run folder.
set -euo pipefail
exec python3 "$(dirname "$0")/judge.py" "$@"
