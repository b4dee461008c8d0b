// The model hub client.
#include "internal/application/not_available.h"
#include "internal/application/services.h"

namespace application {

using detail::exitNotAvailable;
using detail::notAvailable;

errs::Result<domain::TrovellaAPIResponse> TrovellaService::List(const TrovellaListOptions&) {
    return notAvailable("trovella list");
}
errs::Result<TrovellaDownloadResult> TrovellaService::Download(const TrovellaDownloadOptions&) {
    return notAvailable("trovella download");
}

}  // namespace application
