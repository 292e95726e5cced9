/*
 * Creates and destroys the context object, hands out device memory and reports the library
 * version. A context brackets the life of the ivu layer: newInstance sets its mode and initialises
 * its memory, and the ContextImpl destructor, reached through deleteInstance, takes both down
 * again.
 */
#include <new>

#include "BEXOPanorama.h"
#include "platform/android_log.h"
#include "platform/ivu.h"
#include "platform/memory.h"
#include "platform/runtime.h"
#include "interface/context_impl.h"

namespace BEXO {

namespace {
const char kVersion[] = "1.4.0";
}

Context::Context() {}
Context::~Context() {}
Utils::~Utils() {}
PanoramaTracking::~PanoramaTracking() {}
PanoramaStitching::~PanoramaStitching() {}

ContextImpl::ContextImpl(OperationMode m) : mode(m) {}

ContextImpl::~ContextImpl() {
    ivuMemDeInit();
    ivuCleanUp();
}

Context* Context::newInstance(OperationMode mode) {
    ContextImpl* ctx = bexo::heapNew<ContextImpl>(mode);
    if (!ctx) return nullptr;
    // The ivu mode is 3 whatever `mode` the caller passed; that value is only kept in the object.
    ivuSetOperationMode(3);
    ivuMemInit();
    return ctx;
}

int Context::deleteInstance(Context* pContext) {
    if (!pContext) return 0;
    ContextImpl* impl = static_cast<ContextImpl*>(pContext);
    bexo::heapDelete(impl);
    return 0;
}

void* Utils::AllocateDeviceMemory(uint32 size) {
    return MemAlloc(size, 32, MEM_OPTION_DEVICE, true);
}

void Utils::FreeDeviceMemory(void* p) {
    if (!p) return;
    MemFree(p, true);
}

void Utils::GetVersion(char* buffer, uint32 length) {
    if (!buffer || length == 0) {
        __android_log_print(ANDROID_LOG_ERROR, "BEXO", "BEXO::Utils::GetVersion - Invalid Parameter");
        return;
    }
    if (length < 5) {
        __android_log_print(ANDROID_LOG_ERROR, "BEXO",
                            "BEXO::Utils::GetVersion - Insufficient Buffer Length");
        return;
    }
    // Stops one byte short of `length` to leave room for the terminator: "1.4.0" needs length 6 to
    // fit whole.
    uint32 n = 0;
    for (; n + 1 < length && kVersion[n] != '\0'; ++n) buffer[n] = kVersion[n];
    buffer[n] = '\0';
}

}  // namespace BEXO
