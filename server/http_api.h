#pragma once

// The HTTP face of the server: the agent's API under /api/, the sign-in and secure-link pages, and
// the model store. Handlers only parse, check and call the stores; every answer to a bad request
// is a 4xx with {"error": "..."}.

#include "server/account_store.h"
#include "server/config_store.h"
#include "server/connection_gate.h"
#include "server/form_signer.h"
#include "server/login_throttle.h"
#include "server/model_store.h"
#include "server/share_store.h"
#include "server/sign_in_handoff.h"
#include "server/sync_store.h"

#include <functional>
#include <ostream>
#include <filesystem>
#include <optional>
#include <string>

namespace fl::server {

struct ApiContext {
    Database& database;  // asked directly only by the health check
    AccountStore& accounts;
    ConfigStore& config;
    SyncStore& sync;
    ShareStore& shares;
    ModelStore& models;
    LoginThrottle& throttle;
    SignInHandoff& handoff;
    FormSigner& signer;
    // The address agents use to reach this server (for absolute download links), from configuration.
    std::string publicBase;
    std::ostream* accessLog = nullptr;  // one line per request when set
    std::ostream* errorLog = nullptr;   // failures of the server itself (500s)
    ConnectionGate* gate = nullptr;     // told when a connection starts and ends a request
    bool secureCookies = false;         // served over HTTPS
    // The Ed25519 key the console signs published models with; absent: the console does not publish.
    std::optional<std::filesystem::path> modelSigningKey;
};

inline constexpr std::size_t MAX_REQUEST_BYTES = 8 * 1024 * 1024;

void installRoutes(httplib::Server& server, ApiContext& context);

}  // namespace fl::server
