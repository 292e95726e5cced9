// Translation of handle-layer statuses into public status codes.
#ifndef BEXO_INTERFACE_STATUS_TRANSLATION_H
#define BEXO_INTERFACE_STATUS_TRANSLATION_H

namespace BEXO {

int trackingStatusFromHandleLayer(int status);
// As the tracking translation, except that status 5 is an unsupported value.
int stitchingStatusFromHandleLayer(int status);

}  // namespace BEXO

#endif
