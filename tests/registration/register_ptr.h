// Owning pointer to a registration object that frees its pyramids first.
#ifndef BEXO_TESTS_REGISTRATION_REGISTER_PTR_H
#define BEXO_TESTS_REGISTRATION_REGISTER_PTR_H

#include <memory>

#include "platform/memory.h"
#include "registration/image_register.h"

struct RegisterDeleter {
    void operator()(kamoImageRegister* p) const {
        if (!p) return;
        p->FreePyramids();
        bexo::heapDelete(p);
    }
};
using RegisterPtr = std::unique_ptr<kamoImageRegister, RegisterDeleter>;

#endif
