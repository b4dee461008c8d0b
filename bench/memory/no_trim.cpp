// Preloaded (LD_PRELOAD) into a server to measure it with memory return disabled: malloc_trim does nothing.
#include <cstddef>

extern "C" int malloc_trim(size_t /*pad*/) { return 0; }
