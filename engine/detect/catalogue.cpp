#include "engine/detect/catalogue.h"

// Patterns are written from each format's public description (prefix, alphabet, length). Where a
// format has no prefix of its own, the pattern carries the provider's name as assignment context
// and the secret is the token at the end of the match (Extract::tail).
//
// Shared building blocks, spelled out in each pattern because Vectorscan takes plain strings:
//   key tail      [a-z0-9_.\-]{0,20}
//   operator      ['"]?\s{0,3}(?:=|:|=>)\s{0,3}['"]?

namespace fl::detect {
namespace {

constexpr Label K = Label::apiKey;
constexpr Label P = Label::password;
using E = Extract;
using C = Check;

// Operator between an assignment's key and its value, as code, configs and env files write it.
#define FL_OP R"re(['"]?\]?[ \t]{0,3}(?::=|=>|==|=|:)[ \t]{0,4})re"

const DetectorEntry CATALOGUE[] = {
    // --- cloud providers and infrastructure -------------------------------------------------
    {"aws_access_key_id", K, R"re((?:AKIA|ASIA|ABIA|ACCA)[A-Z2-7]{16})re", E::whole, C::none, 0.85, 3.0, "aws|amazon|access_key"},
    {"aws_secret_access_key", K, R"re((?i)aws[a-z0-9_.\-]{0,30}(?:secret|sk)[a-z0-9_.\-]{0,20}['"]?[ \t]{0,3}(?:=|:|=>|[ \t])[ \t]{0,3}['"]?[A-Za-z0-9/+]{40})re", E::tail, C::none, 0.9, 3.5},
    {"gcp_api_key", K, R"re(AIza[0-9A-Za-z_\-]{35})re", E::whole, C::none, 0.9, 3.0},
    {"gcp_oauth_client_secret", K, R"re(GOCSPX-[0-9A-Za-z_\-]{28})re", E::whole, C::none, 0.95, 3.0},
    {"google_oauth_access_token", K, R"re(ya29\.[0-9A-Za-z_\-]{30,})re", E::whole, C::none, 0.9, 3.0},
    {"google_oauth_refresh_token", K, R"re(1//0[0-9A-Za-z_\-]{40,})re", E::whole, C::none, 0.8, 3.5, "refresh|google|oauth"},
    {"azure_storage_account_key", K, R"re((?i)AccountKey=[A-Za-z0-9+/]{86}==)re", E::tail, C::base64Key64, 0.95, 4.0},
    // Azure CLI's variable in any shell: export, fish's "set -gx", PowerShell's $env:, cmd's set.
    {"azure_storage_key", K, R"re((?i)azure_storage_(?:account_)?(?:access_)?key['"]?[ \t]{0,3}(?:=|:|[ \t])[ \t]{0,3}['"]?[A-Za-z0-9+/]{86}==)re", E::tail, C::base64Key64, 0.9, 4.0},
    {"azure_shared_access_key", K, R"re((?i)SharedAccessKey=[A-Za-z0-9+/]{43}=)re", E::tail, C::none, 0.9, 3.5},
    {"azure_sas_signature", K, R"re([?&]sig=[A-Za-z0-9%+/]{40,100})re", E::tail, C::none, 0.8, 3.5, "sv=|se=|sp=|blob.core|sas"},
    {"azure_ad_client_secret", K, R"re([A-Za-z0-9_~.\-]{3}[0-9]Q~[A-Za-z0-9_~.\-]{31,34})re", E::whole, C::none, 0.85, 3.5, "azure|client_secret|tenant"},
    {"digitalocean_token", K, R"re(do[por]_v1_[a-f0-9]{64})re", E::whole, C::none, 0.95, 3.0},
    {"alibaba_access_key_id", K, R"re(LTAI[A-Za-z0-9]{12,20})re", E::whole, C::none, 0.8, 3.0, "alibaba|aliyun|access"},
    {"cloudflare_origin_ca_key", K, R"re(v1\.0-[a-f0-9]{24}-[a-f0-9]{146})re", E::whole, C::none, 0.95, 3.0},
    {"cloudflare_api_token", K, R"re((?i)(?:cloudflare|cf)[a-z0-9_.\-]{0,20}(?:token|key)['"]?[ \t]{0,3}(?:=|:)[ \t]{0,3}['"]?[A-Za-z0-9_\-]{40})re", E::tail, C::none, 0.85, 3.5},
    // Current PATs: 84 characters with the "AZDO" signature at offset 76; older ones are 52 base-32
    // characters and need the service named next to them.
    // Both end their match, so no start-of-match tracking is needed (it is costly on long repeats).
    {"azure_devops_pat", K, R"re((?:^|[^A-Za-z0-9])[A-Za-z0-9]{76}AZDO[A-Za-z0-9]{4})re", E::alnumRun, C::none, 0.95, 3.5},
    {"azure_devops_legacy_pat", K, R"re((?i)(?:azure[_.\-]?devops|ado|azdo|vsts)[a-z0-9_.\-]{0,20}(?:pat|token|key|password)['"]?[ \t]{0,3}(?:=|:|[ \t])[ \t]{0,3}['"]?[a-z2-7]{52})re", E::alnumRun, C::none, 0.85, 3.5},
    {"databricks_token", K, R"re(dapi[a-f0-9]{32}(?:-[0-9]{1,2})?)re", E::whole, C::none, 0.9, 3.0},
    // Service, batch and recovery tokens; a dev server's root token is only 24 characters after the prefix.
    {"vault_token", K, R"re(hv[sbr]\.[A-Za-z0-9_\-]{24,})re", E::whole, C::none, 0.95, 3.5},
    // Shamir shares of the root key: 33 bytes in base64 as "vault operator init" prints them, or 66 hex digits.
    {"vault_unseal_key", K, R"re((?i)(?:unseal|recovery)[ \t]+key(?:[ \t]+[0-9]{1,2})?[ \t]*:[ \t]*(?:[A-Za-z0-9+/]{44}|[a-f0-9]{66}))re", E::tail, C::none, 0.9, 3.5},
    {"vault_unseal_keys_json", K, R"re("(?:unseal|recovery)_keys_(?:b64|hex)"[ \t]*:[ \t]*\[(?:[ \t\r\n]*"[A-Za-z0-9+/=]{44,66}"[ \t\r\n]*,){0,9}[ \t\r\n]*"(?:[A-Za-z0-9+/]{44}|[a-f0-9]{66}))re", E::tail, C::none, 0.9, 3.5},
    {"vault_unseal_command", K, R"re(vault[ \t]+operator[ \t]+unseal[ \t]+(?:-[a-z\-]+(?:=[^\s]+)?[ \t]+){0,4}(?:[A-Za-z0-9+/]{44}|[a-f0-9]{66}))re", E::tail, C::none, 0.9, 3.5},
    // Before Vault 1.10: "s." + 24 characters; too short and plain to stand without Vault nearby.
    {"vault_legacy_token", K, R"re(s\.[A-Za-z0-9]{24})re", E::whole, C::none, 0.4, 3.5, "vault"},
    {"terraform_cloud_token", K, R"re([A-Za-z0-9]{14}\.atlasv1\.[A-Za-z0-9_=\-]{60,70})re", E::whole, C::none, 0.95, 3.5},
    {"doppler_token", K, R"re(dp\.(?:pt|st(?:\.[a-z0-9_\-]{2,35})?|sa|ct|scim|audit)\.[A-Za-z0-9]{40,44})re", E::whole, C::none, 0.95, 3.5},
    {"pulumi_token", K, R"re(pul-[a-f0-9]{40})re", E::whole, C::none, 0.95, 3.0},
    {"supabase_token", K, R"re(sbp_[a-f0-9]{40})re", E::whole, C::none, 0.95, 3.0},
    // Legacy API keys: base64 of {"k":"...","n":"...","id":N}.
    {"grafana_api_key", K, R"re(eyJrIjoi[A-Za-z0-9+/]{40,}={0,2})re", E::whole, C::none, 0.9, 3.5},
    {"grafana_cloud_token", K, R"re(glc_[A-Za-z0-9+/]{32,}={0,2})re", E::whole, C::none, 0.9, 3.5},
    {"grafana_service_account_token", K, R"re(glsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8})re", E::whole, C::crc32Hex, 0.85, 3.5},
    {"newrelic_user_key", K, R"re(NRAK-[A-Z0-9]{27})re", E::whole, C::none, 0.95, 3.0},
    {"newrelic_license_key", K, R"re([a-z0-9]{6}[a-f0-9]{30}NRAL)re", E::whole, C::none, 0.9, 3.0},
    {"newrelic_browser_key", K, R"re(NRJS-[a-f0-9]{19})re", E::whole, C::none, 0.9, 3.0},
    {"newrelic_admin_key", K, R"re(NR(?:AA-[a-f0-9]{27}|RA-[a-f0-9]{42}))re", E::whole, C::none, 0.9, 3.0},
    {"newrelic_legacy_license_key", K, R"re((?i)new[_.\-]?relic[a-z0-9_.\-]{0,20}(?:license|key)[a-z0-9_.\-]{0,10}['"]?[ \t]{0,3}(?:=|:)[ \t]{0,3}['"]?[a-f0-9]{40})re", E::alnumRun, C::none, 0.9, 3.2},
    {"newrelic_ingest_key", K, R"re(NRI[IQ]-[A-Za-z0-9_\-]{32})re", E::whole, C::none, 0.9, 3.0},
    {"datadog_api_key", K, R"re((?i)(?:datadog|dd)[a-z0-9_.\-]{0,20}(?:api|app)[_.\-]?key['"]?[ \t]{0,3}(?:=|:)[ \t]{0,3}['"]?[a-f0-9]{32,40})re", E::tail, C::none, 0.9, 3.2},
    {"sentry_auth_token", K, R"re(sntry[su]_[A-Za-z0-9_+/=]{60,})re", E::whole, C::none, 0.95, 3.5},
    {"heroku_api_key", K, R"re((?i)heroku[a-z0-9_.\-]{0,20}['"]?[ \t]{0,3}(?:=|:)[ \t]{0,3}['"]?[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})re", E::tail, C::none, 0.85, 3.0},
    {"dynatrace_token", K, R"re(dt0c01\.[A-Z0-9]{24}\.[A-Z0-9]{64})re", E::whole, C::none, 0.95, 3.5},
    {"tailscale_key", K, R"re(tskey-(?:api|auth|client|webhook|scim)-[A-Za-z0-9]{6,}-[A-Za-z0-9]{20,})re", E::whole, C::none, 0.95, 3.5},
    {"planetscale_token", K, R"re(pscale_(?:tkn|pw|oauth)_[A-Za-z0-9_.\-]{32,64})re", E::whole, C::none, 0.95, 3.5},
    {"okta_api_token", K, R"re((?i)okta[a-z0-9_.\-]{0,20}(?:token|key)['"]?[ \t]{0,3}(?:=|:)[ \t]{0,3}['"]?00[A-Za-z0-9_\-]{40})re", E::tail, C::none, 0.9, 3.5},
    {"okta_ssws_token", K, R"re(SSWS[ \t]+00[A-Za-z0-9_\-]{40})re", E::tail, C::none, 0.95, 3.5},
    // An API key is the key's number, '-' and 64 random characters; looked for only with the product
    // named before it, since the shape alone is too plain to track through every text (bearer headers
    // and key assignments count anywhere).
    {"truenas_api_key", K, R"re((?i)(?:truenas|freenas|midclt)[^\n]{0,40}[ \t:='"][0-9]{1,5}-[A-Za-z0-9]{64})re", E::tail, C::none, 0.85, 4.5},
    // Device access tokens travel in the path of the HTTP device API and as the MQTT user name.
    {"thingsboard_access_token", K, R"re(/api/v1/[A-Za-z0-9_\-]{12,64}/(?:telemetry|attributes|rpc|claim))re", E::segmentBefore, C::none, 0.85, 3.0},
    {"thingsboard_mqtt_token", K, R"re(v1/devices/me/(?:telemetry|attributes|rpc)[^\n]{0,200}[ \t]-u[ \t]+)re", E::shellWord, C::secretValue, 0.85, 3.0},
    {"heroku_api_key_v2", K, R"re(HRKU-AA[A-Za-z0-9_\-]{58})re", E::whole, C::none, 0.95, 3.5},
    {"flyio_token", K, R"re(fm[12][ar]?_[A-Za-z0-9+/]{100,}={0,3})re", E::whole, C::none, 0.9, 3.5},
    {"scalingo_token", K, R"re(tk-us-[A-Za-z0-9_\-]{48})re", E::whole, C::none, 0.95, 3.5},
    {"render_api_key", K, R"re(rnd_[A-Za-z0-9]{32})re", E::whole, C::none, 0.85, 3.5},
    {"neon_api_key", K, R"re(napi_[a-z0-9]{64})re", E::whole, C::none, 0.9, 3.5},
    {"netlify_pat", K, R"re(nfp_[A-Za-z0-9]{36})re", E::whole, C::none, 0.9, 3.5},
    {"supabase_secret_key", K, R"re(sb_secret_[A-Za-z0-9_\-]{31,})re", E::whole, C::none, 0.95, 3.5},
    {"yandex_api_key", K, R"re(AQVN[A-Za-z0-9_\-]{35,38})re", E::whole, C::none, 0.85, 3.5},
    {"infracost_api_key", K, R"re(ico-[A-Za-z0-9]{32})re", E::whole, C::none, 0.9, 3.5},
    {"tencent_secret_id", K, R"re(AKID[A-Za-z0-9]{32})re", E::whole, C::none, 0.8, 3.5, "tencent|secret"},
    {"docker_swarm_join_token", K, R"re(SWMTKN-1-[a-z0-9]{50}-[a-z0-9]{25})re", E::whole, C::none, 0.95, 3.5},
    {"kubeadm_token", K, R"re(--token[ \t=]+[a-z0-9]{6}\.[a-z0-9]{16})re", E::tail, C::none, 0.85, 3.0, "kubeadm"},
    {"ngrok_authtoken", K, R"re((?i)ngrok[^\n]{0,60}auth[_\-]?token['"]?[ \t]{0,3}(?:=|:|[ \t])[ \t]{0,3}['"]?[0-9A-Za-z]{20,30}_[0-9A-Za-z]{18,24})re", E::tail, C::none, 0.9, 3.5},
    {"kubeconfig_client_key", K, R"re(client-key-data:[ \t]*LS0tLS1CRUdJTi[A-Za-z0-9+/=]{40,})re", E::tail, C::none, 0.95, 3.5},

    // --- code hosting, CI and package registries --------------------------------------------
    {"github_token", K, R"re(gh[pousr]_[A-Za-z0-9]{36})re", E::whole, C::crc32Base62, 0.85, 3.0},
    {"github_fine_grained_pat", K, R"re(github_pat_[A-Za-z0-9]{22}_[A-Za-z0-9]{59})re", E::whole, C::none, 0.95, 3.5},
    {"gitlab_token", K, R"re(gl(?:pat|rt|dt|ft|cbt|imt|soat|oas|agent|ptt|ffct)-[A-Za-z0-9_\-]{20,})re", E::whole, C::none, 0.9, 3.0},
    {"gitlab_runner_registration_token", K, R"re(GR1348941[A-Za-z0-9_\-]{20})re", E::whole, C::none, 0.9, 3.0},
    {"bitbucket_app_password", K, R"re(ATBB[A-Za-z0-9_=.\-]{28,})re", E::whole, C::none, 0.85, 3.5},
    {"atlassian_api_token", K, R"re(ATATT3[A-Za-z0-9_=\-]{100,})re", E::whole, C::none, 0.9, 3.5},
    {"npm_token", K, R"re(npm_[A-Za-z0-9]{36})re", E::whole, C::crc32Base62, 0.85, 3.0},
    {"pypi_token", K, R"re(pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_\-]{50,})re", E::whole, C::pypiMacaroon, 0.95, 3.5},
    {"rubygems_api_key", K, R"re(rubygems_[a-f0-9]{48})re", E::whole, C::none, 0.95, 3.0},
    {"nuget_api_key", K, R"re(oy2[a-z0-9]{43})re", E::whole, C::none, 0.8, 3.8, "nuget|api_key|apikey"},
    {"dockerhub_pat", K, R"re(dckr_(?:pat|oat)_[A-Za-z0-9_\-]{27,32})re", E::whole, C::none, 0.95, 3.0},
    {"dependency_track_api_key", K, R"re(odt_[A-Za-z0-9]{32,})re", E::whole, C::none, 0.9, 3.5},
    {"sourcegraph_token", K, R"re(sgp_(?:[a-f0-9]{16}_|local_)?[a-f0-9]{40})re", E::whole, C::none, 0.95, 3.0},
    {"sourcegraph_legacy_token", K, R"re((?i)(?:sourcegraph|src)[a-z0-9_.\-]{0,20}token['"]?[ \t]{0,3}(?:=|:)[ \t]{0,3}['"]?[a-f0-9]{40})re", E::alnumRun, C::none, 0.9, 3.2},
    {"harness_token", K, R"re((?:pat|sat)\.[A-Za-z0-9_\-]{22}\.[A-Za-z0-9]{24}\.[A-Za-z0-9]{20})re", E::whole, C::none, 0.9, 3.5},
    {"clojars_token", K, R"re(CLOJARS_[a-z0-9]{60})re", E::whole, C::none, 0.95, 3.5},
    {"crates_io_token", K, R"re(cio[A-Za-z0-9]{32})re", E::whole, C::none, 0.7, 4.0, "cargo|crates|registry|token"},
    {"jfrog_api_key", K, R"re(AKCp[A-Za-z0-9]{69})re", E::whole, C::none, 0.9, 3.5},
    {"jfrog_reference_token", K, R"re(cmVmdGtuOjAxOj[A-Za-z0-9]{50,})re", E::whole, C::none, 0.9, 3.5},
    {"postman_api_key", K, R"re(PMAK-[a-f0-9]{24}-[a-f0-9]{34})re", E::whole, C::none, 0.95, 3.0},
    {"sonarqube_token", K, R"re(sq[pua]_[a-f0-9]{40})re", E::whole, C::none, 0.9, 3.0},
    // Tokens from before the typed prefixes: 40 hex digits in the scanner's login or token property.
    {"sonarqube_legacy_token", K, R"re((?i)sonar[a-z0-9_.\-]{0,20}(?:token|login)['"]?[ \t]{0,3}(?:=|:)[ \t]{0,3}['"]?[a-f0-9]{40})re", E::alnumRun, C::none, 0.9, 3.2},
    // The Gradle Plugin Portal's publishing key and secret, as gradle.properties holds them.
    {"gradle_publish_key", K, R"re(gradle\.publish\.(?:key|secret)[ \t]*[=:][ \t]*[A-Za-z0-9]{32})re", E::alnumRun, C::none, 0.9, 3.5},
    {"octopus_deploy_api_key", K, R"re(API-[A-Z0-9]{26})re", E::whole, C::none, 0.6, 3.5, "octopus|api_key|apikey|x-octopus"},
    {"buildkite_token", K, R"re(bkua_[a-f0-9]{40})re", E::whole, C::none, 0.95, 3.0},
    {"circleci_token", K, R"re(CCIPAT_[A-Za-z0-9]{22}_[a-f0-9]{40})re", E::whole, C::none, 0.95, 3.5},

    // --- chat and webhooks ------------------------------------------------------------------
    {"slack_bot_token", K, R"re(xoxb-[0-9]{10,13}-[0-9]{10,13}-[A-Za-z0-9]{24})re", E::whole, C::none, 0.95, 3.0},
    {"slack_user_token", K, R"re(xox[pe]-[0-9]{10,13}-[0-9]{10,13}-[0-9]{10,13}-[a-f0-9]{32})re", E::whole, C::none, 0.95, 3.0},
    {"slack_app_token", K, R"re(xapp-[0-9]-[A-Z0-9]{9,12}-[0-9]{10,13}-[a-f0-9]{64})re", E::whole, C::none, 0.95, 3.0},
    {"slack_config_token", K, R"re(xoxe(?:\.xox[bp])?-1-[A-Za-z0-9]{140,})re", E::whole, C::none, 0.95, 3.5},
    {"slack_legacy_token", K, R"re(xox[arsc]-[0-9A-Za-z\-]{20,})re", E::whole, C::none, 0.85, 3.0},
    {"slack_webhook_url", K, R"re(https://hooks\.slack\.com/services/T[A-Z0-9]{8,12}/B[A-Z0-9]{8,12}/[A-Za-z0-9]{24})re", E::whole, C::none, 0.95, 3.0},
    {"discord_bot_token", K, R"re([MNO][A-Za-z0-9_\-]{23,25}\.[A-Za-z0-9_\-]{6}\.[A-Za-z0-9_\-]{27,38})re", E::whole, C::discordToken, 0.75, 3.5, "discord|bot"},
    {"discord_webhook_url", K, R"re(https://(?:ptb\.|canary\.)?discord(?:app)?\.com/api/webhooks/[0-9]{17,20}/[A-Za-z0-9_\-]{60,68})re", E::whole, C::none, 0.95, 3.0},
    {"telegram_bot_token", K, R"re(:AA[A-Za-z0-9_\-]{33})re", E::botIdPrefixed, C::none, 0.85, 3.0},
    // Newer URLs end in "/V2" and a signature; older ones live under outlook.office.com.
    {"teams_webhook_url", K, R"re(https://(?:[a-z0-9\-]+\.webhook\.office\.com/webhookb2|outlook\.office(?:365)?\.com/webhook)/[A-Fa-f0-9\-]{36}@[A-Fa-f0-9\-]{36}/IncomingWebhook/[A-Fa-f0-9]{32}/[A-Fa-f0-9\-]{36}(?:/V2[A-Za-z0-9_\-]{20,80})?)re", E::whole, C::none, 0.95, 3.0},
    // Workflow triggers that replace them (Logic Apps, Power Automate): anyone holding the signed URL can post.
    {"workflow_trigger_url", K, R"re(https://[a-z0-9.\-]{1,80}\.(?:logic\.azure\.com|powerplatform\.com)(?::443)?(?:/powerautomate/automations/direct)?/workflows/[a-f0-9]{32}/triggers/manual/paths/invoke\?api-version=[0-9.\-]{1,10}&sp=[A-Za-z0-9%]{1,60}&sv=[0-9.]{1,5}&sig=[A-Za-z0-9_\-]{43})re", E::whole, C::none, 0.95, 3.0},
    // Chat (IRC) tokens carry "oauth:"; the secret is what follows it.
    {"twitch_oauth_token", K, R"re(oauth:[a-z0-9]{30})re", E::alnumRun, C::none, 0.85, 3.5},
    {"twitch_secret", K, R"re((?i)twitch[a-z0-9_.\-]{0,30}(?:secret|token|key)['"]?[ \t]{0,3}(?:=|:)[ \t]{0,3}['"]?(?:oauth:)?[a-z0-9]{30})re", E::alnumRun, C::none, 0.9, 3.5},
    {"zapier_webhook_url", K, R"re(https://hooks\.zapier\.com/hooks/catch/[0-9]{5,12}/[a-z0-9]{5,12})re", E::whole, C::none, 0.8, 3.0},

    // --- payments and commerce --------------------------------------------------------------
    {"stripe_secret_key", K, R"re([sr]k_(?:live|test)_[A-Za-z0-9]{24,99})re", E::whole, C::none, 0.95, 3.0},
    {"stripe_webhook_secret", K, R"re(whsec_[A-Za-z0-9+/=]{32,})re", E::whole, C::none, 0.9, 3.5},
    {"square_access_token", K, R"re(sq0atp-[A-Za-z0-9_\-]{22})re", E::whole, C::none, 0.95, 3.0},
    {"square_oauth_secret", K, R"re(sq0csp-[A-Za-z0-9_\-]{43})re", E::whole, C::none, 0.95, 3.0},
    {"braintree_access_token", K, R"re(access_token\$(?:production|sandbox)\$[a-z0-9]{16}\$[a-f0-9]{32})re", E::whole, C::none, 0.95, 3.0},
    {"shopify_token", K, R"re(shp(?:at|ss|ca|pa)_[a-fA-F0-9]{32})re", E::whole, C::none, 0.95, 3.0},
    {"flutterwave_secret_key", K, R"re(FLWSECK(?:_TEST)?-[a-h0-9]{32}-X)re", E::whole, C::none, 0.95, 3.0},
    {"plaid_access_token", K, R"re(access-(?:sandbox|development|production)-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})re", E::whole, C::none, 0.9, 3.0},
    {"shippo_api_token", K, R"re(shippo_(?:live|test)_[a-f0-9]{40})re", E::whole, C::none, 0.95, 3.0},
    {"easypost_api_key", K, R"re(EZ[AT]K[A-Za-z0-9]{54})re", E::whole, C::none, 0.9, 3.5},
    {"duffel_api_token", K, R"re(duffel_(?:test|live)_[A-Za-z0-9_\-]{43})re", E::whole, C::none, 0.95, 3.5},
    {"facebook_app_secret", K, R"re((?i)(?:facebook|fb)[a-z0-9_.\-]{0,20}secret['"]?[ \t]{0,3}(?:=|:)[ \t]{0,3}['"]?[a-f0-9]{32})re", E::alnumRun, C::none, 0.9, 3.2},
    // An app access token is the app's id and its secret joined by '|'; the secret after the bar is
    // reported, and only with the service or a token parameter named before it.
    {"facebook_app_token", K, R"re((?i)(?:facebook|access_token)[^\n]{0,60}[0-9]{15,16}\|[A-Za-z0-9_\-]{27,32})re", E::tail, C::none, 0.85, 3.5},
    {"salesforce_access_token", K, R"re(00D[A-Za-z0-9]{12,15}![A-Za-z0-9._]{80,120})re", E::whole, C::none, 0.9, 3.5},
    {"salesforce_refresh_token", K, R"re(5Aep861[A-Za-z0-9._]{70,100})re", E::whole, C::none, 0.9, 3.5},
    {"facebook_access_token", K, R"re(EAA[A-Za-z0-9]{100})re", E::wholeExtended, C::none, 0.8, 4.0, "facebook|graph|fb|access_token"},

    // --- email and SMS ----------------------------------------------------------------------
    {"sendgrid_api_key", K, R"re(SG\.[A-Za-z0-9_\-]{22}\.[A-Za-z0-9_\-]{43})re", E::whole, C::none, 0.95, 3.5},
    {"mailgun_api_key", K, R"re(key-[a-f0-9]{32})re", E::whole, C::none, 0.7, 3.2, "mailgun|mg_|api"},
    {"mailchimp_api_key", K, R"re([a-f0-9]{32}-us[0-9]{1,2})re", E::whole, C::none, 0.85, 3.2},
    {"twilio_api_key", K, R"re(SK[a-f0-9]{32})re", E::whole, C::none, 0.7, 3.2, "twilio|api_key|sid"},
    {"twilio_auth_token", K, R"re((?i)twilio[a-z0-9_.\-]{0,20}(?:auth|token|secret)[a-z0-9_.\-]{0,10}['"]?[ \t]{0,3}(?:=|:)[ \t]{0,3}['"]?[a-f0-9]{32})re", E::tail, C::none, 0.9, 3.2},
    {"brevo_api_key", K, R"re(xkeysib-[a-f0-9]{64}-[A-Za-z0-9]{16})re", E::whole, C::none, 0.95, 3.5},
    {"postmark_token", K, R"re((?i)(?:x-postmark-(?:server|account)-token|postmark[a-z0-9_.\-]{0,30}(?:token|key))['"]?[ \t]{0,3}(?:=|:)[ \t]{0,3}['"]?[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})re", E::tail, C::none, 0.9, 3.0},
    {"resend_api_key", K, R"re(re_[A-Za-z0-9]{8}_[A-Za-z0-9]{24})re", E::whole, C::none, 0.85, 3.5},

    // --- AI services ------------------------------------------------------------------------
    {"openai_project_key", K, R"re(sk-(?:proj|svcacct|admin)-[A-Za-z0-9_\-]{40,})re", E::whole, C::none, 0.95, 3.5},
    {"openai_api_key", K, R"re(sk-[A-Za-z0-9]{20}T3BlbkFJ[A-Za-z0-9]{20})re", E::whole, C::none, 0.98, 3.5},
    {"anthropic_api_key", K, R"re(sk-ant-(?:api|admin)[0-9]{2}-[A-Za-z0-9_\-]{80,})re", E::whole, C::none, 0.98, 3.5},
    {"openrouter_api_key", K, R"re(sk-or-v1-[a-f0-9]{64})re", E::whole, C::none, 0.98, 3.0},
    {"huggingface_token", K, R"re(hf_[A-Za-z]{34})re", E::whole, C::none, 0.85, 3.5},
    {"huggingface_org_token", K, R"re(api_org_[A-Za-z]{34})re", E::whole, C::none, 0.9, 3.5},
    {"replicate_api_token", K, R"re(r8_[A-Za-z0-9]{37})re", E::whole, C::none, 0.9, 3.5},
    {"groq_api_key", K, R"re(gsk_[A-Za-z0-9]{52})re", E::whole, C::none, 0.95, 3.5},
    {"perplexity_api_key", K, R"re(pplx-[A-Za-z0-9]{48})re", E::whole, C::none, 0.95, 3.5},
    {"xai_api_key", K, R"re(xai-[A-Za-z0-9]{80})re", E::whole, C::none, 0.95, 3.5},
    {"tavily_api_key", K, R"re(tvly-(?:dev-|prod-)?[A-Za-z0-9]{32})re", E::whole, C::none, 0.95, 3.5},
    {"jina_api_key", K, R"re(jina_[A-Za-z0-9]{32}[A-Za-z0-9_\-]{20,40})re", E::whole, C::none, 0.9, 3.5},
    {"langsmith_api_key", K, R"re(lsv2_(?:pt|sk)_[a-f0-9]{32}_[a-f0-9]{10})re", E::whole, C::none, 0.95, 3.0},

    // --- other services ---------------------------------------------------------------------
    {"linear_api_key", K, R"re(lin_api_[A-Za-z0-9]{40})re", E::whole, C::none, 0.95, 3.5},
    {"notion_token", K, R"re((?:secret_[A-Za-z0-9]{43}|ntn_[0-9]{11}[A-Za-z0-9]{35}))re", E::whole, C::none, 0.85, 3.5},
    {"airtable_pat", K, R"re(pat[A-Za-z0-9]{14}\.[a-f0-9]{64})re", E::whole, C::none, 0.95, 3.5},
    {"figma_token", K, R"re(figd_[A-Za-z0-9_\-]{40})re", E::whole, C::none, 0.95, 3.5},
    {"onepassword_service_token", K, R"re(ops_eyJ[A-Za-z0-9+/=_\-]{100,})re", E::whole, C::none, 0.95, 3.5},
    {"onepassword_secret_key", K, R"re(A3-[A-Z0-9]{6}-[A-Z0-9]{6}-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5})re", E::whole, C::none, 0.9, 3.0},
    {"firebase_cloud_messaging_key", K, R"re(AAAA[A-Za-z0-9_\-]{7}:APA91b[A-Za-z0-9_\-]{130,})re", E::whole, C::none, 0.95, 3.5},
    {"mapbox_secret_token", K, R"re([st]k\.eyJ[A-Za-z0-9_\-]{20,}\.[A-Za-z0-9_\-]{20,})re", E::whole, C::none, 0.95, 3.5},
    {"adafruit_io_key", K, R"re(aio_[A-Za-z0-9]{28})re", E::whole, C::none, 0.85, 3.5},
    {"prefect_api_key", K, R"re(pnu_[A-Za-z0-9]{36})re", E::whole, C::none, 0.9, 3.5},
    {"readme_api_key", K, R"re(rdme_[a-z0-9]{70})re", E::whole, C::none, 0.95, 3.5},
    {"launchdarkly_key", K, R"re((?:sdk|api)-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})re", E::whole, C::none, 0.75, 3.0, "launchdarkly|ld_"},
    {"posthog_personal_key", K, R"re(phx_[A-Za-z0-9]{43})re", E::whole, C::none, 0.9, 3.5},
    {"matrix_access_token", K, R"re(syt_[A-Za-z0-9]+_[A-Za-z0-9]{20}_[A-Za-z0-9]{6})re", E::whole, C::none, 0.9, 3.5},
    {"asana_pat", K, R"re([12]/[0-9]{10,20}(?:/[0-9]{10,20})?:[a-f0-9]{32})re", E::whole, C::none, 0.85, 3.0},
    {"dropbox_access_token", K, R"re(sl\.(?:u\.)?[A-Za-z0-9_\-=]{130,})re", E::whole, C::none, 0.85, 3.5},
    {"contentful_pat", K, R"re(CFPAT-[A-Za-z0-9_\-]{43})re", E::whole, C::none, 0.95, 3.5},
    {"hubspot_pat", K, R"re(pat-(?:na|eu)[0-9]-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})re", E::whole, C::none, 0.9, 3.0},
    {"typeform_pat", K, R"re(tfp_[A-Za-z0-9_\-.=]{59})re", E::whole, C::none, 0.9, 3.5},
    {"pinecone_api_key", K, R"re(pcsk_[A-Za-z0-9]{5,8}_[A-Za-z0-9]{50,70})re", E::whole, C::none, 0.95, 3.5},
    {"maxmind_license_key", K, R"re([A-Za-z0-9]{6}_[A-Za-z0-9]{29}_mmk)re", E::whole, C::none, 0.9, 3.5},
    {"frameio_token", K, R"re(fio-u-[A-Za-z0-9_\-=]{64})re", E::whole, C::none, 0.95, 3.5},
    {"adobe_client_secret", K, R"re(p8e-[A-Za-z0-9]{32})re", E::whole, C::none, 0.85, 3.2},
    {"age_secret_key", K, R"re(AGE-SECRET-KEY-1[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58})re", E::whole, C::bech32, 0.9, 3.0},

    // --- private key blocks -----------------------------------------------------------------
    {"private_key", K, R"re(-----BEGIN (?:RSA |EC |DSA |ENCRYPTED )?PRIVATE KEY-----)re", E::pemBlock, C::pemKey, 0.95},
    {"openssh_private_key", K, R"re(-----BEGIN OPENSSH PRIVATE KEY-----)re", E::pemBlock, C::opensshKey, 0.95},
    {"pgp_private_key", K, R"re(-----BEGIN PGP PRIVATE KEY BLOCK-----)re", E::pemBlock, C::pgpKey, 0.98},
    {"putty_private_key", K, R"re(PuTTY-User-Key-File-[23]: )re", E::puttyKey, C::none, 0.95},
    // A key block stored base64-encoded (Kubernetes secret data, Helm values, CI variables).
    {"base64_private_key", K, R"re(LS0tLS1CRUdJTiB(?:SU0EgUFJJVkFURSBLRVkt|QUklWQVRFIEtFWS0t|PUEVOU1NIIFBSSVZBVEUgS0VZLS0t|FQyBQUklWQVRFIEtFWS0t|FTkNSWVBURUQgUFJJVkFURSBLRVkt|EU0EgUFJJVkFURSBLRVkt|QR1AgUFJJVkFURSBLRVkgQkxPQ0st)[A-Za-z0-9+/]{20,}={0,2})re", E::whole, C::none, 0.95, 3.0},

    // --- tokens by structure, headers and URLs ----------------------------------------------
    {"jwt", K, R"re(eyJ[A-Za-z0-9_\-]{10,}\.eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{16,})re", E::whole, C::jwt, 0.85, 3.0},
    {"authorization_bearer", K, R"re((?i)authorization['"]?[ \t]{0,3}[:=][ \t]{0,3}['"]?(?:bearer|token)[ \t]+)re", E::shellWord, C::secretValue, 0.85, 3.0, {}, false, false, true},
    {"authorization_basic", P, R"re((?i)authorization['"]?[ \t]{0,3}[:=][ \t]{0,3}['"]?basic[ \t]+)re", E::shellWord, C::basicAuth, 0.9, 0.0, {}, false, false, true},
    {"api_key_header", K, R"re((?i)(?:x-api-key|x-auth-token|x-access-token|private-token|x-apikey|api-key|x-functions-key)['"]?[ \t]{0,3}:[ \t]{0,3})re", E::shellWord, C::secretValue, 0.8, 3.0, {}, false, false, true},
    {"database_uri_credentials", P, R"re((?i)(?:postgres(?:ql)?|mysql|mariadb|mongodb(?:\+srv)?|rediss?|amqps?|mssql|sqlserver|clickhouse|cockroachdb|couchdb|neo4j(?:\+s)?|cassandra|snowflake|oracle)(?:\+[a-z0-9]+)?://[^\s:/@'"]{0,64}:)re", E::urlPassword, C::password, 0.9, 1.0},
    {"url_credentials", P, R"re((?i)(?:https?|ftps?|sftp|ssh|git|smb|ldaps?|svn|socks5h?|imaps?|smtps?)://[^\s:/@'"]{1,64}:)re", E::urlPassword, C::password, 0.85, 1.0, {}, false, false, true},

    // --- framework and tool secrets with a fixed place --------------------------------------
    {"wordpress_salt", K, R"re((?i)define[ \t]*\([ \t]*['"](?:AUTH|SECURE_AUTH|LOGGED_IN|NONCE)_(?:KEY|SALT)['"][ \t]*,[ \t]*)re", E::shellWord, C::randomPhrase, 0.9, 4.5},
    {"wireguard_key", K, R"re((?i)(?:PresharedKey|PrivateKey)[ \t]*=[ \t]*[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=)re", E::tail, C::none, 0.9, 3.5},
    {"django_secret_key", K, R"re(django-insecure-[a-z0-9!@#$%^&*(\-_=+)]{50})re", E::whole, C::none, 0.95, 3.5},
    {"aws_secret_in_prose", K, R"re((?i)secret[ \t_]+(?:access[ \t_]+)?key(?:[ \t]+(?:is|was))?[ \t]*[:=]?[ \t]*['"]?[A-Za-z0-9/+]{40})re", E::tail, C::none, 0.85, 4.0},
    // Shadow entries and Kerberos roasting output; other hashes follow below.
    {"shadow_password_hash", P, R"re(:\$(?:1|2[abxy]|5|6|y|gy|7)\$)re", E::cryptShadowLine, C::none, 0.9, 3.0},
    // Any crypt(3) or PHC hash of a password, checked for its scheme's shape, and LDAP's {SHA} forms
    // as htpasswd and directories store them: fast schemes fall to guessing, and every one of them
    // is the password for whoever can run a dictionary against it.
    {"crypt_password_hash", P, R"re(\$(?:1|2[abxy]|5|6|7|8|9|y|gy|apr1|md5|argon2(?:id|i|d)|scrypt)\$)re", E::cryptHash, C::none, 0.85, 3.0},
    {"ldap_password_hash", P, R"re(\{S?SHA(?:256|512)?\}[A-Za-z0-9+/]{27,}={0,2})re", E::whole, C::none, 0.85, 3.0},
    {"kerberos_hash", P, R"re(\$krb5(?:tgs|asrep|pa|tgt)\$[0-9]{2}\$)re", E::word, C::none, 0.95, 3.0},

    // --- passwords and secrets in code, configs, env files and shell commands ---------------
    {"password_assignment", P, R"re((?i)(?:pass(?:word|wd|phrase)?|pwd|pw|psk)[a-z0-9_.\-]{0,32})re" FL_OP, E::assignedValue, C::password, 0.75, 1.5, {}, false, true, true},
    {"secret_assignment", K, R"re((?i)(?:secret|token|api[_.\-]?key|apikey|access[_.\-]?key|auth[_.\-]?key|private[_.\-]?key|credentials?|signing[_.\-]?key|encryption[_.\-]?key|master[_.\-]?key|app[_.\-]?key)[a-z0-9_.\-]{0,32})re" FL_OP, E::assignedValue, C::secretValue, 0.7, 3.0, {}, false, true, true},
    {"password_flag", P, R"re((?i)(?:^|[ \t])--?(?:password|passwd|pass|pwd|db-password|admin-password|root-password|new-password|rpcpassword|store-password|keystore-password|storepass|keypass|srcstorepass|deststorepass|srckeypass|destkeypass|passphrase)(?:=|[ \t]+))re", E::shellWord, C::password, 0.8, 1.5, {}, false, false, true},
    {"sshpass_password", P, R"re(sshpass[ \t]+-p[ \t]*)re", E::shellWord, C::password, 0.9, 1.0, {}, false, false, true},
    {"mysql_password_flag", P, R"re((?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlsh|mariadb)[^\n|;&]*[ \t]-p)re", E::attachedValue, C::password, 0.85, 1.0, {}, false, false, true},
    {"openssl_pass_argument", P, R"re([ \t]-pass(?:in|out)?[ \t]+pass:)re", E::attachedValue, C::password, 0.9, 1.0, {}, false, false, true},
    {"curl_user_password", P, R"re((?i)curl[^\n|;]*[ \t](?:-u|--user)(?:[ \t]+|=)?)re", E::userPassword, C::password, 0.85, 1.0, {}, false, false, true},
    {"htpasswd_password", P, R"re(htpasswd[ \t]+-[a-zA-Z]*b[a-zA-Z]*[ \t]+(?:-[a-zA-Z]+[ \t]+)*[^\s]+[ \t]+[^\s]+[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"password_here_string", P, R"re((?i)--password-stdin[^\n|]*<<<[ \t]*)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"password_echo_pipe", P, R"re((?i)\|[ \t]*(?:sudo[ \t]+)?[a-z0-9_\-]+(?:[ \t]+[a-z0-9_\-]+){0,2}[ \t]+login[ \t][^\n|]{0,120}--password-stdin)re", E::echoedValue, C::password, 0.85, 1.0, {}, false, false, true},
    {"chpasswd_here_string", P, R"re(chpasswd[ \t]*<<<[ \t]*)re", E::userPassword, C::password, 0.85, 1.0, {}, false, false, true},
    {"powershell_secure_string", P, R"re((?i)ConvertTo-SecureString[ \t]+(?:-String[ \t]+)?)re", E::assignedValue, C::password, 0.9, 1.0, {}, false, false, true},
    {"sql_password", P, R"re((?i)(?:with[ \t]+(?:encrypted[ \t]+)?password|identified[ \t]+by(?:[ \t]+password)?|password[ \t]+for[ \t]+[^\s]+[ \t]*=)[ \t]+)re", E::shellWord, C::password, 0.45, 1.0, "user|role|login|password for", false, false, true},
    {"netrc_password", P, R"re((?i)machine\s+[^\s]+\s+login\s+[^\s]+\s+password[ \t]+)re", E::shellWord, C::password, 0.9, 1.0, {}, false, false, true},
    // Positional arguments of well-known calls, when a string literal stands there.
    {"pdo_password_argument", P, R"re((?i)new[ \t]+(?:PDO|mysqli)[ \t]*\()re", E::callArgument, C::password, 0.85, 1.0, {}, false, false, true, 3},
    // PHP's functions; C's mysql_connect takes a handle first, so it is left out.
    {"php_connect_password_argument", P, R"re((?:mysqli_connect|ldap_bind|ftp_login)[ \t]*\()re", E::callArgument, C::password, 0.85, 1.0, {}, false, false, true, 3},
    {"login_password_argument", P, R"re(\.login[ \t]*\()re", E::callArgument, C::password, 0.8, 1.0, {}, false, false, true, 2},
    {"jdbc_password_argument", P, R"re(DriverManager[ \t]*\.[ \t]*getConnection[ \t]*\()re", E::callArgument, C::password, 0.9, 1.0, {}, false, false, true, 3},
    {"credential_password_argument", P, R"re((?:NetworkCredential|UsernamePasswordCredentials|PasswordAuthentication|HTTPBasicAuth|HTTPDigestAuth|SetBasicAuth|simple_bind_s|basic_auth)[ \t]*\()re", E::callArgument, C::password, 0.85, 1.0, {}, false, false, true, 2},
    {"directory_entry_password_argument", P, R"re(DirectoryEntry[ \t]*\()re", E::callArgument, C::password, 0.85, 1.0, {}, false, false, true, 3},
    {"auth_tuple_password", P, R"re(\bauth[ \t]*=[ \t]*\()re", E::callArgument, C::password, 0.8, 1.0, {}, false, false, true, 2},
    {"dsn_password", P, R"re(@(?:tcp|unix)\()re", E::dsnPassword, C::password, 0.85, 1.0, {}, false, false, true},
    // Command-line credentials.
    {"redis_cli_password", P, R"re(redis-cli[^\n|;&]{0,200}[ \t](?:-a|--pass)[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"smbclient_password", P, R"re(\b(?:smbclient|winexe|rpcclient)[^\n|;&]{0,200}[ \t](?:-U|--user)(?:=|[ \t]+)['"]?[^\s%'"]{1,64}%)re", E::attachedValue, C::password, 0.85, 1.0, {}, false, false, true},
    {"net_use_password", P, R"re((?i)net[ \t]+use[ \t][^\n]{0,200}[ \t]/user:[^\s]+[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"net_use_share_password", P, R"re((?i)net[ \t]+use[ \t]+(?:[a-z]:[ \t]+|\*[ \t]+)?\\\\[^\s]+[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    // ~/.pgpass: host:port:database:user:password, the port nearly always PostgreSQL's or '*'.
    {"ldap_tool_password", P, R"re(ldap(?:search|add|modify|delete|passwd|whoami|compare|modrdn)[^\n|;&]{0,200}[ \t]-w[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"mongo_shell_password", P, R"re((?:mongosh|mongo|mongodump|mongorestore|mongoexport|mongoimport)[ \t][^\n|;&]{0,200}[ \t](?:-p|--password)[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"sqlcmd_password", P, R"re((?:sqlcmd|bcp|osql|isql)[ \t][^\n|;&]{0,200}[ \t]-P[ \t]*)re", E::attachedValue, C::password, 0.85, 1.0, {}, false, false, true},
    {"rdp_password", P, R"re((?i)(?:xfreerdp|wlfreerdp|sdl-freerdp)[ \t][^\n]{0,200}[ \t][/+]p:)re", E::attachedValue, C::password, 0.85, 1.0, {}, false, false, true},
    {"psexec_password", P, R"re((?i)psexec(?:\.exe|\.py)?[ \t][^\n|]{0,200}[ \t]-p[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"cmdkey_password", P, R"re((?i)cmdkey[ \t][^\n]{0,200}[ \t]/pass:)re", E::attachedValue, C::password, 0.85, 1.0, {}, false, false, true},
    // Remote-execution and administration tools, each with its own spelling of the password option.
    {"putty_password", P, R"re((?i)\b(?:plink|pscp|psftp|putty|kitty)(?:\.exe)?(?:[ \t][^\n|;&]{0,200})?[ \t]-pw[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"remote_tool_password", P, R"re((?i)\b(?:evil-winrm|crackmapexec|netexec|nxc|cme|smbmap|enum4linux(?:-ng)?|hydra|medusa|ncrack|kerbrute|rdesktop|racadm|paexec)(?:\.exe|\.py)?(?:[ \t][^\n|;&]{0,200})?[ \t](?:-p|--password)[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"ipmitool_password", P, R"re(\bipmi(?:tool|util)(?:[ \t][^\n|;&]{0,200})?[ \t]-P[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"winrs_password", P, R"re((?i)\bwinrs(?:\.exe)?(?:[ \t][^\n|&]{0,200})?[ \t][-/]p(?:assword)?:)re", E::attachedValue, C::password, 0.85, 1.0, {}, false, false, true},
    {"wmic_password", P, R"re((?i)\bwmic(?:\.exe)?(?:[ \t][^\n|&]{0,200})?[ \t]/password:)re", E::attachedValue, C::password, 0.85, 1.0, {}, false, false, true},
    {"schtasks_password", P, R"re((?i)\bschtasks(?:\.exe)?(?:[ \t][^\n|&]{0,300})?[ \t]/rp[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"registry_login_password", P, R"re(\b(?:docker|podman|nerdctl|buildah|skopeo|oras|crane|helm(?:[ \t]+registry)?)[ \t]+login(?:[ \t][^\n|;&]{0,200})?[ \t]-p[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"archive_password", P, R"re(\b(?:7z[az]?|7za\.exe|7z\.exe|rar|unrar)(?:[ \t][^\n|;&]{0,200})?[ \t]-h?p)re", E::attachedValue, C::password, 0.85, 1.0, {}, false, false, true},
    {"zip_password", P, R"re(\b(?:zip|unzip)(?:[ \t][^\n|;&]{0,200})?[ \t]-P[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    // Oracle's tools take "user/password@database".
    {"oracle_tool_password", P, R"re(\b(?:sqlplus|expdp|impdp|sqlldr|rman[ \t]+target)(?:64)?[ \t]+(?:-[A-Za-z]+[ \t]+){0,3}['"]?[A-Za-z0-9_$#.]{1,64}/)re", E::passwordBeforeAt, C::password, 0.85, 1.0, {}, false, false, true},
    // Impacket's tools take "domain/user:password@target".
    {"impacket_password", P, R"re(\b(?:impacket-[a-z]+|(?:psexec|smbexec|wmiexec|atexec|dcomexec|secretsdump|GetUserSPNs|GetNPUsers|mssqlclient|smbclient|lookupsid|rpcdump|getTGT|getST)\.py)(?:[ \t]+-[A-Za-z\-]{1,20}){0,3}[ \t]+['"]?[A-Za-z0-9._$/\-]{1,128}:)re", E::passwordBeforeAt, C::password, 0.85, 1.0, {}, false, false, true},
    {"openssl_key_argument", P, R"re(\bopenssl[ \t][^\n|;&]{0,200}[ \t]-k[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    // PHP's constants ("define('DB_PASSWORD', '...')"), as wp-config.php holds the database password.
    {"php_define_password", P, R"re((?i)define[ \t]*\([ \t]*['"][a-z0-9_]*(?:pass(?:word|wd)?|pwd)['"][ \t]*,[ \t]*)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"net_user_password", P, R"re((?i)net[ \t]+user[ \t]+[^\s/]{1,64}[ \t]+)re", E::shellWord, C::password, 0.8, 1.0, {}, false, false, true},
    {"rabbitmqctl_password", P, R"re(rabbitmqctl[ \t]+(?:add_user|change_password)[ \t]+[^\s]{1,64}[ \t]+)re", E::shellWord, C::password, 0.85, 1.0, {}, false, false, true},
    {"pgpass_line", P, R"re((?:^|\n)[A-Za-z0-9.\-*]{1,100}:(?:5432|5433|6432|\*):[^\s:]{1,64}:[^\s:]{1,64}:)re", E::shellWord, C::password, 0.8, 1.0, {}, false, false, true},
    {"user_slash_password", P, R"re((?i)(?:user(?:name)?|login)/(?:pass(?:word)?|pwd|pw)[ \t]*[:=][ \t]*[^\s/]{1,64}/)re", E::asciiWord, C::prosePassword, 0.8, 1.0, {}, false, false, true},
    {"creds_user_password", P, R"re((?i)(?:^|[ \t(,;])cred(?:s|entials)[ \t]*(?:[:=]|is|are)[ \t]*['"]?[A-Za-z0-9_.@\\\-]{1,64}:)re", E::asciiWord, C::prosePassword, 0.8, 1.0, {}, false, false, true},
    // Encoded credentials: Docker's config.json, and the output of a decoding command on the next line.
    {"docker_config_auth", P, R"re("auth"[ \t]*:[ \t]*)re", E::shellWord, C::basicAuth, 0.9, 0.0, {}, false, false, true},
    // The same output is a password when the command names one (the keyword lifts it over the threshold
    // and over the generic reading).
    // base64 of a whole Docker config ({"auths":...}), as Kubernetes stores it.
    {"docker_config_json_base64", P, R"re(eyJhdXRocyI6[A-Za-z0-9+/]{20,}={0,2})re", E::whole, C::none, 0.9, 3.0},
    // A secret printed by a tool on the line after its command.
    {"printed_password", P, R"re((?:vault[ \t]+(?:kv[ \t]+get|read)[ \t][^\n]{0,200}-field[= ]|op[ \t]+read[ \t]|(?:gopass|pass)[ \t]+show[ \t]|secret-tool[ \t]+lookup[ \t]|find-(?:generic|internet)-password[ \t][^\n]{0,200}-w|gcloud[ \t]+secrets[ \t]+versions[ \t]+access[ \t])[^\n]{0,200}\n)re", E::nextLine, C::password, 0.4, 1.0, "pass|pwd", false, false, true},
    {"printed_secret", K, R"re((?:vault[ \t]+(?:kv[ \t]+get|read)[ \t][^\n]{0,200}-field[= ]|op[ \t]+read[ \t]|(?:gopass|pass)[ \t]+show[ \t]|secret-tool[ \t]+lookup[ \t]|find-(?:generic|internet)-password[ \t][^\n]{0,200}-w|gcloud[ \t]+secrets[ \t]+versions[ \t]+access[ \t])[^\n]{0,200}\n)re", E::nextLine, C::secretValue, 0.55, 3.0, {}, false, false, true},
    {"decoded_password", P, R"re(\|[ \t]*base64[ \t]+(?:-d|--decode|-D)[ \t]*\r?\n)re", E::nextLine, C::password, 0.4, 1.0, "pass|pwd", false, false, true},
    {"decoded_secret", K, R"re(\|[ \t]*base64[ \t]+(?:-d|--decode|-D)[ \t]*\r?\n)re", E::nextLine, C::secretValue, 0.55, 3.0, {}, false, false, true},
    {"password_xml_element", P, R"re((?i)<(?:[a-z0-9_]+:)?[a-z0-9_]{0,20}pass(?:word|wd|phrase)?>)re", E::xmlElement, C::password, 0.8, 1.5, {}, false, true, true},
    {"password_in_prose", P, R"re((?i)(?:password|passcode|passwd|passphrase|pwd|pw)(?:[ \t]+(?:is|was|to|will be|should be|would be|for(?:[ \t]+[^\s]+){1,3}[ \t]+is)[ \t]*:?|[ \t]*:)[ \t]+)re", E::shellWord, C::prosePassword, 0.7, 1.5, {}, false, true, true},
    // Other languages. Latin scripts need a verb or a colon, as in English; in other scripts an ASCII
    // word right after the word for password is the password ("пароль X", "密码是X", "パスワードは X").
    // Not handed to the model, which was trained on English.
    {"password_in_prose_latin", P, R"re((?i)(?:senha|contrase(?:ña|na)|mot[ \t]+de[ \t]+passe|passwort|kennwort|has(?:ło|lo)|wachtwoord|l(?:ö|o)senord|adgangskode|passord|salasana|heslo|jelsz(?:ó|o)|parola|contrasenya|palavra-passe|mật[ \t]+khẩu|kata[ \t]+sandi)(?:[ \t]+(?:nova|novo|nueva|nuevo|neue|neues|nouveau|nouvelle|nieuwe|nowe|nowy|yeni|nuova|nuovo))?(?:[ \t]+(?:do|da|de|del|des|du|dla|für|vom|von|van|voor|pour|para|per|till|til|od|na)(?:[ \t]+[^\s:]+){1,2})?(?:[ \t]+(?:é|es|est|ist|lautet|is|jest|är|er|on|je|este|è|era)[ \t]*:?|[ \t]*[:=])[ \t]+|password[ \t]+(?:è|era)[ \t]*:?[ \t]+)re", E::asciiWord, C::prosePassword, 0.75, 1.5, {}, false, false, true},
    {"password_in_prose_other", P, R"re((?i)(?:пароль|пароля|密码|密碼|口令|パスワード|비밀번호|암호|κωδικός|סיסמה|كلمة[ \t]+(?:المرور|السر)|รหัสผ่าน|पासवर्ड|şifre(?:si)?|sifre(?:si)?)(?:[ \t]+(?:от|для|к)(?:[ \t]+[^\s:]+){1,2})?[ \t]*(?:(?:是|为|為|は|는|은|:|：|—|-|=)[ \t]*)?)re", E::asciiWord, C::prosePassword, 0.75, 1.5, {}, false, false, true},
};

#undef FL_OP

}  // namespace

std::span<const DetectorEntry> detectorCatalogue() { return CATALOGUE; }

}  // namespace fl::detect
