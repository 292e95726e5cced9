/*
 * Instantiates here the queue templates that the header declares extern.
 */
#include "interface/task_queue.h"

namespace BEXO {

template class Queue<_PRC_TargetTask>;
template class QueueThreadsafe<_PRC_TargetTask>;
template class QueueThreadsafeCntInBlkOutBlk<_PRC_TargetTask>;

}  // namespace BEXO
