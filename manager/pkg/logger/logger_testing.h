// Test seam of the process-wide logger: tests start it on a file of their own and drop it when they end,
// so the next test (or a forked child's Init) starts it anew. Only tests include this header.
#pragma once

namespace logger::testing {

// Drops GlobalLogger after its housekeeping has finished, so that the next Init builds it again. No
// other thread may log meanwhile.
void ResetGlobal();

}  // namespace logger::testing
