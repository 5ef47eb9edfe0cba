/*
 * Resolves the hosts from bundle info keys, keeping the built-in default for any missing key, and
 * appends the API prefix to form the API base.
 */
#include "backend/api_hosts.h"

#include "backend/endpoints.h"
#include "ports/bundle_info.h"

namespace fl {

ApiHosts ApiHosts::fromBundle(BundleInfo& bundle) {
    ApiHosts hosts;
    if (auto api = bundle.infoString("ApiDomainUrl")) hosts.apiHost = *api;
    if (auto dashboard = bundle.infoString("DashboardUrl")) hosts.dashboardHost = *dashboard;
    return hosts;
}

std::string ApiHosts::apiBase() const { return apiHost + std::string(endpoints::API_PREFIX); }

}  // namespace fl
