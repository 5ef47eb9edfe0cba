#pragma once

// The management backend's paths, appended to the API base (API host + "/api/").

#include <string_view>

namespace fl::endpoints {

inline constexpr std::string_view API_PREFIX = "/api/";

inline constexpr std::string_view AUTH_LOGIN = "auth/login";                 // opened in the browser
inline constexpr std::string_view AUTH_REFRESH = "auth/refresh-legacy";      // POST {"token"} -> {"accessToken"}
inline constexpr std::string_view AUTH_LOGOUT = "auth/logout";               // POST, bearer, no body: ends the session
inline constexpr std::string_view TARGETING_APPS = "targeting/apps";         // GET [monitored app]
inline constexpr std::string_view SECRET_RULES = "secret-rules";             // GET [{"id","displayName","regex"}]
inline constexpr std::string_view POLICIES = "policies";                     // GET [PolicyEntity], [] when the agent keeps its built-in one
inline constexpr std::string_view ALLOWLIST = "allowlist";                   // GET [{"id","value","type"}], POST one entry, DELETE allowlist/<value> one of the user's own
inline constexpr std::string_view HEARTBEATS = "sync/heartbeats";            // POST heartbeat
inline constexpr std::string_view SYNC_LOGS = "sync/logs";                   // POST [incident]
inline constexpr std::string_view TELEMETRY_ERROR = "telemetry/error";       // POST telemetry record
inline constexpr std::string_view SECRET_SHARES = "secret-shares";           // POST {"ciphertext","iv"} -> {"document_id"}

// Deep link that ends a browser sign-in.
inline constexpr std::string_view URL_SCHEME = "ferrowline";

// Model store, relative to the API host: <MODEL_STORE_PREFIX><channel>/manifest.xml
inline constexpr std::string_view MODEL_STORE_PREFIX = "/ferrowline-models/";
inline constexpr std::string_view MODEL_MANIFEST_NAME = "manifest.xml";

// Secure-link page, relative to the dashboard host: <SECURE_LINK_PREFIX><document_id>#<key>
inline constexpr std::string_view SECURE_LINK_PREFIX = "/secret-share/";

}  // namespace fl::endpoints
