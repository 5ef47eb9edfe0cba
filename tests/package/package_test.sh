#!/usr/bin/env bash
# Builds both Debian packages from this build tree, checks what they hold and what they depend
# on, unpacks them into a temporary folder and runs the unpacked server, scan command and engine.
# usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail

BUILD=$1 SRC=$2 VERSION=$3
ARCH=$(dpkg --print-architecture)
WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# 1. Build the packages into a folder of our own (the build tree's packages stay as they are).
(cd "$BUILD" && cpack -G DEB --config CPackConfig.cmake -B "$WORK/out" >"$WORK/cpack.log" 2>&1) ||
    { cat "$WORK/cpack.log" >&2; exit 1; }
AGENT=$WORK/out/ferrowline_${VERSION}_${ARCH}.deb
SERVER=$WORK/out/ferrowline-server_${VERSION}_${ARCH}.deb
check "agent package file name" test -f "$AGENT"
check "server package file name" test -f "$SERVER"
[ -f "$AGENT" ] && [ -f "$SERVER" ] || exit 1

# 2. Contents: every path each package must hold, and nothing of the other's.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
contents "$AGENT" >"$WORK/agent.list"
contents "$SERVER" >"$WORK/server.list"
has() { grep -qxF "$2" "$WORK/$1.list"; }
for path in /usr/bin/ferrowline /usr/bin/ferrowline-scan /usr/lib/ferrowline/bin/ferrowline \
    /usr/lib/ferrowline/Resources/Info.json /usr/lib/ferrowline/Resources/Binaries/dlp_engine \
    /usr/lib/ferrowline/Resources/patterns.db \
    /usr/share/applications/ferrowline.desktop /etc/xdg/autostart/ferrowline.desktop \
    /etc/xdg/Ferrowline/config.json /usr/share/icons/hicolor/scalable/apps/ferrowline.svg \
    /usr/share/man/man1/ferrowline.1.gz /usr/share/man/man1/ferrowline-scan.1.gz \
    /usr/share/doc/ferrowline/copyright /usr/lib/ferrowline/bin/ferrowline-hook \
    /usr/share/ferrowline/shell-hook.bash /usr/share/ferrowline/shell-hook.zsh \
    /etc/profile.d/ferrowline-shell-hook.sh /etc/zsh/ferrowline-shell-hook.zsh \
    /usr/lib/ferrowline/bin/ferrowline-native-host \
    /etc/chromium/native-messaging-hosts/com.ferrowline.native_host.json \
    /etc/opt/chrome/native-messaging-hosts/com.ferrowline.native_host.json \
    /usr/lib/mozilla/native-messaging-hosts/com.ferrowline.native_host.json \
    /usr/share/ferrowline/browser-extension/manifest.json /usr/share/ferrowline/browser-extension/guard.js \
    /usr/share/ferrowline/browser-extension/content.js /usr/share/ferrowline/browser-extension/background.js \
    /usr/share/ferrowline/browser-extension/ferrowline.xpi; do
    check "agent holds $path" has agent "$path"
done
for path in /usr/bin/ferrowline-server /lib/systemd/system/ferrowline-server.service \
    /usr/lib/sysusers.d/ferrowline-server.conf /etc/default/ferrowline-server \
    /usr/share/man/man1/ferrowline-server.1.gz /usr/share/doc/ferrowline-server/copyright; do
    check "server holds $path" has server "$path"
done
check "the server is not in the agent package" bash -c "! grep -q ferrowline-server '$WORK/agent.list'"
check "the agent is not in the server package" bash -c "! grep -q '/usr/lib/ferrowline/' '$WORK/server.list'"
check "/usr/bin/ferrowline points into the bundle" \
    bash -c "dpkg-deb -c '$AGENT' | grep -qF './usr/bin/ferrowline -> ../lib/ferrowline/bin/ferrowline'"

# 3. Control fields: names, version, architecture, library dependencies, conffiles.
field() { dpkg-deb -f "$1" "$2"; }
check "agent Package" test "$(field "$AGENT" Package)" = ferrowline
check "server Package" test "$(field "$SERVER" Package)" = ferrowline-server
check "agent Version" test "$(field "$AGENT" Version)" = "$VERSION"
check "server Version" test "$(field "$SERVER" Version)" = "$VERSION"
check "agent Architecture" test "$(field "$AGENT" Architecture)" = "$ARCH"
AGENT_DEPENDS=$(field "$AGENT" Depends)
SERVER_DEPENDS=$(field "$SERVER" Depends)
for dep in libqt6quick6 libqt6widgets6 libvectorscan5 libc6 qml6-module-qtquick-controls; do
    check "agent depends on $dep" grep -q "\b$dep\b" <<<"$AGENT_DEPENDS"
done
for dep in libsqlite3-0 libssl3 libc6; do
    check "server depends on $dep" grep -q "\b$dep\b" <<<"$SERVER_DEPENDS"
done
check "the server needs no Qt" bash -c "! grep -q qt <<<'$SERVER_DEPENDS'"
dpkg-deb -e "$AGENT" "$WORK/agent.control"
dpkg-deb -e "$SERVER" "$WORK/server.control"
check "the administrator's configuration is a conffile" grep -qxF /etc/xdg/Ferrowline/config.json "$WORK/agent.control/conffiles"
for conffile in /etc/profile.d/ferrowline-shell-hook.sh /etc/zsh/ferrowline-shell-hook.zsh; do
    check "$conffile is a conffile" grep -qxF "$conffile" "$WORK/agent.control/conffiles"
done
check "the service options are a conffile" grep -qxF /etc/default/ferrowline-server "$WORK/server.control/conffiles"
check "the desktop entry handles ferrowline: links" \
    bash -c "dpkg-deb --fsys-tarfile '$AGENT' | tar -xOf - ./usr/share/applications/ferrowline.desktop | grep -qx 'MimeType=x-scheme-handler/ferrowline;'"

# Debian's own checks, where lintian is installed (scripts/install-deps --packaging): no errors.
if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "$AGENT" "$SERVER" >"$WORK/lintian.out" 2>&1 || true
    check "lintian reports no errors" bash -c "! grep '^E:' '$WORK/lintian.out'"
    grep '^[EW]:' "$WORK/lintian.out" || true
fi

# 4. Unpack and run the unpacked programs.
ROOT=$WORK/root
dpkg -x "$AGENT" "$ROOT"
dpkg -x "$SERVER" "$ROOT"
printf 'config = {\n  "token": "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"\n}\n' >"$WORK/leaky.py"
printf 'print("hello")\n' >"$WORK/clean.py"

check "the unpacked agent runs through its /usr/bin link" \
    test "$(QT_QPA_PLATFORM=offscreen "$ROOT/usr/bin/ferrowline" --version 2>&1)" = "ferrowline $VERSION"
check "the installed bash hook calls the installed client" \
    grep -qF "__ferrowline_client='/usr/lib/ferrowline/bin/ferrowline-hook'" "$ROOT/usr/share/ferrowline/shell-hook.bash"
for manifest in etc/chromium/native-messaging-hosts etc/opt/chrome/native-messaging-hosts \
    usr/lib/mozilla/native-messaging-hosts; do
    check "$manifest names the installed host" \
        grep -qF '"path": "/usr/lib/ferrowline/bin/ferrowline-native-host"' "$ROOT/$manifest/com.ferrowline.native_host.json"
done
check "the Chromium host manifest admits the extension the package installs" \
    grep -qF "chrome-extension://$(sed -n 's/.*"FLBrowserExtensionID": "\([a-p]*\)".*/\1/p' "$ROOT/usr/lib/ferrowline/Resources/Info.json")/" \
    "$ROOT/etc/opt/chrome/native-messaging-hosts/com.ferrowline.native_host.json"
# The profile.d file against a policy file of ours: the hook loads only when the policy says so.
sed -e "s|/etc/ferrowline/managed.json|$WORK/managed.json|g" -e "s|/usr/share/ferrowline|$ROOT/usr/share/ferrowline|g" \
    "$ROOT/etc/profile.d/ferrowline-shell-hook.sh" >"$WORK/profile-hook.sh"
hooked() { bash --norc --noprofile -i -c ". '$WORK/profile-hook.sh'; declare -F __ferrowline_check" </dev/null >/dev/null 2>&1; }
printf '{"ShellIntegration": false}\n' >"$WORK/managed.json"
notHooked() { ! hooked; }
check "the hook stays off when the policy does not turn it on" notHooked
printf '{\n  "ShellIntegration" : true\n}\n' >"$WORK/managed.json"
check "the hook loads when the policy turns it on" hooked
check "the bundle's information names this version" \
    grep -q "\"CFBundleShortVersionString\": \"$VERSION\"" "$ROOT/usr/lib/ferrowline/Resources/Info.json"

status=0
"$ROOT/usr/bin/ferrowline-scan" "$WORK/leaky.py" >"$WORK/scan.out" 2>&1 || status=$?
check "ferrowline-scan reports the token (status 1)" test "$status" = 1
check "ferrowline-scan names the finding" grep -q "leaky.py:2:.*github_token API_KEY" "$WORK/scan.out"
status=0
"$ROOT/usr/bin/ferrowline-scan" "$WORK/clean.py" >/dev/null 2>&1 || status=$?
check "ferrowline-scan passes a clean file (status 0)" test "$status" = 0

# The engine as the agent starts it: token in the environment, handshake on stdout, ends at EOF. Its
# cache folder is new, as on a first run, so its patterns come from the package.
TOKEN=$(openssl rand -hex 32)
mkfifo "$WORK/engine.in"
FERROW_IPC_TOKEN=$TOKEN FERROW_ENGINE_CACHE_DIR=$WORK/engine-cache "$ROOT/usr/lib/ferrowline/Resources/Binaries/dlp_engine" <"$WORK/engine.in" >"$WORK/engine.out" 2>"$WORK/engine.err" &
PIDS+=($!)
exec 3>"$WORK/engine.in"
port=""
for _ in $(seq 1 200); do
    port=$(sed -n 's/^{"port":\([0-9]*\)}$/\1/p' "$WORK/engine.out")
    [ -n "$port" ] && break
    sleep 0.05
done
check "the unpacked engine hands over its port" test -n "$port"
if [ -n "$port" ]; then
    for _ in $(seq 1 200); do
        [ "$(curl -s -o /dev/null -w '%{http_code}' -H "X-Ferrow-Token: $TOKEN" "http://127.0.0.1:$port/health")" = 200 ] && break
        sleep 0.05
    done
    answer=$(curl -s -H "X-Ferrow-Token: $TOKEN" -H 'Content-Type: application/json' \
        -d '{"text":"token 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"}' "http://127.0.0.1:$port/detect")
    check "the unpacked engine finds the token" grep -q '"status":"found"' <<<"$answer"
    check "the unpacked engine uses the shipped patterns (no first-run compile)" grep -qF "(shipped patterns)" "$WORK/engine.err"
fi
exec 3>&-

# The server on a free port with a fresh data folder: the first account by the documented command.
SERVER_BIN=$ROOT/usr/bin/ferrowline-server
check "the server creates the first account" \
    bash -c "'$SERVER_BIN' --data-dir '$WORK/data' user bootstrap admin | grep -q ."
check "the server lists it" bash -c "'$SERVER_BIN' --data-dir '$WORK/data' user list | grep -qx admin"
"$SERVER_BIN" --data-dir "$WORK/data" --listen 127.0.0.1:0 --agent-package-url https://downloads.example.org/ferrowline.deb \
    >"$WORK/server.out" 2>"$WORK/server.err" &
PIDS+=($!)
url=""
for _ in $(seq 1 200); do
    url=$(sed -n 's/^listening on \(http[^ ]*\)$/\1/p' "$WORK/server.out")
    [ -n "$url" ] && break
    sleep 0.05
done
check "the unpacked server listens" test -n "$url"
if [ -n "$url" ]; then
    feed=$(curl -s "$url/ferrowline-updates/latest.json")
    check "the update feed names this version" grep -q "\"version\":\"$VERSION\"" <<<"$feed"
    check "the update feed names the agent package" grep -q '"url":"https://downloads.example.org/ferrowline.deb"' <<<"$feed"
fi

# 5. The unit, when systemd's analyser is here (it reads the unit as installed; the binary must exist).
if command -v systemd-analyze >/dev/null; then
    unit=$ROOT/lib/systemd/system/ferrowline-server.service
    sed "s|/usr/bin/ferrowline-server|$SERVER_BIN|" "$unit" >"$WORK/ferrowline-server.service"
    if out=$(systemd-analyze verify --man=no "$WORK/ferrowline-server.service" 2>&1); then
        echo "ok: systemd-analyze verify"
    else
        # Outside a booted system the analyser cannot reach the manager for the dependencies;
        # only complaints about this unit count.
        bad=$(grep -F ferrowline-server.service <<<"$out" || true)
        if [ -n "$bad" ]; then fail "systemd-analyze verify: $bad"; else echo "ok: systemd-analyze verify ($out)"; fi
    fi

    # The hardening, as systemd scores it (0 is fully confined, 10 unconfined); a network server
    # keeps its sockets and the host's network, which is about 1.
    if exposure=$(systemd-analyze security --offline=true "$WORK/ferrowline-server.service" 2>/dev/null |
        sed -n 's/.*Overall exposure level for ferrowline-server.service: \([0-9.]*\).*/\1/p'); then
        if [ -n "$exposure" ]; then
            check "systemd-analyze security exposure $exposure <= 1.5" awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }'
        fi
    fi
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all package checks passed"
