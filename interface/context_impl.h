#ifndef BEXO_INTERFACE_CONTEXT_IMPL_H
#define BEXO_INTERFACE_CONTEXT_IMPL_H

#include "BEXOPanorama.h"

namespace BEXO {

// The class of every context: releases the vision primitives on destruction.
class ContextImpl : public Context {
public:
    explicit ContextImpl(OperationMode m);
    ~ContextImpl() override;
    OperationMode mode;
};

}  // namespace BEXO

#endif
