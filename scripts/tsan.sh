#!/usr/bin/env bash
# ThreadSanitizer over the threads of a check pass: the worker, its fetches and
# the report queue between it and the thread that delivers the reports, in the
# pass and queue tests and in `duskmere check` run as a program; and over the
# threads that name a file's chunks, over the work pool that runs them and the CRC
# readers, over the thread that assembles a file from its chunks while they come,
# over the pipeline (Downloads 4) taking a file by its chunks, and over the main
# window's controller, whose worker wakes the user-interface thread through the view,
# and over the check of a large kept list while the server is asked.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TSAN_BUILD_DIR:-build-tsan}
# Line tables only (-g1): reports keep their functions, files and lines, and GCC
# spends far less time writing the debug information of the template-heavy tests.
flags="-O2 -g1 -DNDEBUG"
cmake -S . -B "$build" -G Ninja -DDM_SANITIZE=thread -DDM_BUILD_GUI=OFF -DDM_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" >/dev/null
cmake --build "$build" -j"$(nproc)" --target check_pass_test workflow_test core_test check_tool_test duskmere \
  chunker_test transfer_engine_test crc_ahead_test pass_chunks_test chunked_update_test work_pool_test \
  controller_test mirror_set_test kept_list_test
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
ctest --test-dir "$build" --output-on-failure \
  -R '^(CheckPassTest|WorkflowTest|ControllerTest|CheckToolTest|ReportQueueTest|PassReportTest|ChunkerTest|ChunkedUpdateTest|TransferEngineTest|ResumeAgainstServerTest|CrcAheadTest|WorkPoolTest)\.|^Downloads/PassChunksTest\..*/Downloads4|^Downloads/MirrorPassTest\.|^Sizes/KeptListDamageTest\.|^Sizes/KeptSignedListSizeTest\.'
