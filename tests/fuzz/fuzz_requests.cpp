// libFuzzer entry over the body shared with the regression replay.
#include "support/fuzz_targets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzzRequests(data, size); }
