#include "relay/shell_init_script.h"

namespace fl::relay {

namespace {

std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The client prints "run", "hold" or "rewrite" and the new line; it prints "run" itself when the
// agent is absent, slow or makes no sense. No answer at all means it was interrupted (Ctrl+C
// while the prompt was open): the line then stays in the editor.
//
// bash cannot accept a line from a `bind -x` function, so Return becomes a macro of two hidden
// keys: the check, then a key the check binds to accept-line or to a plain redraw.
constexpr std::string_view BASH_SCRIPT = R"(# Ferrowline shell integration for bash: each command line is checked by the running agent
# before it runs. Without the agent this only tests that its socket is absent.
if [[ $- == *i* && -z ${__ferrowline_hook-} ]] && (( BASH_VERSINFO[0] >= 4 )); then
__ferrowline_hook=1
__ferrowline_client=@CLIENT@
__ferrowline_socket() { __ferrowline_sock=${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/ferrowline/submissions.sock}; }
__ferrowline_check() {
    local reply status accept=1 __ferrowline_sock line=$READLINE_LINE
    __ferrowline_socket
    if [[ -n $__ferrowline_sock && -S $__ferrowline_sock && -n $line ]]; then
        # bash exports READLINE_LINE to commands: a long line would not fit an environment.
        reply=$(READLINE_LINE= "$__ferrowline_client" submit --app bash --pid "$$" ${WINDOWID:+--window "$WINDOWID"} <<<"$line")
        status=$?
        case $reply in
            run) ;;
            hold) accept=0 ;;
            rewrite$'\n'*) READLINE_LINE=${reply#rewrite$'\n'}; READLINE_POINT=${#READLINE_LINE}; accept=0 ;;
            *) (( status > 128 )) && accept=0 ;;
        esac
    fi
    # Rebinding costs more than the test: only when the choice changes.
    (( accept == __ferrowline_accepting )) && return
    __ferrowline_accepting=$accept
    local map
    for map in emacs vi-insert vi-command; do
        if (( accept )); then bind -m "$map" '"\C-x\C-^a": accept-line'
        else bind -m "$map" '"\C-x\C-^a": redraw-current-line'; fi
    done
}
__ferrowline_accepting=1
for __ferrowline_map in emacs vi-insert vi-command; do
    bind -m "$__ferrowline_map" -x '"\C-x\C-^c": __ferrowline_check'
    bind -m "$__ferrowline_map" '"\C-x\C-^a": accept-line'
    bind -m "$__ferrowline_map" '"\C-m": "\C-x\C-^c\C-x\C-^a"'
    bind -m "$__ferrowline_map" '"\C-j": "\C-x\C-^c\C-x\C-^a"'
done
unset __ferrowline_map
__ferrowline_socket
if [[ -n $__ferrowline_sock && -S $__ferrowline_sock ]]; then
    "$__ferrowline_client" register --app bash --pid "$$" ${WINDOWID:+--window "$WINDOWID"}
fi
unset __ferrowline_sock
fi
)";

// zsh wraps the accept-line widget (keeping one another plugin installed before us).
constexpr std::string_view ZSH_SCRIPT = R"(# Ferrowline shell integration for zsh: each command line is checked by the running agent
# before it runs. Without the agent this only tests that its socket is absent.
if [[ -o interactive && -z ${__ferrowline_hook-} ]]; then
typeset -g __ferrowline_hook=1 __ferrowline_client=@CLIENT@
if [[ ${widgets[accept-line]-} == user:* ]]; then
    zle -A accept-line __ferrowline_next_accept_line
else
    zle -A .accept-line __ferrowline_next_accept_line
fi
__ferrowline_accept_line() {
    local sock=${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/ferrowline/submissions.sock} reply st
    if [[ -n $sock && -S $sock && -n $BUFFER ]]; then
        reply=$("$__ferrowline_client" submit --app zsh --pid "$$" ${WINDOWID:+--window "$WINDOWID"} <<<"$BUFFER")
        st=$?
        case $reply in
            run) ;;
            hold) return 0 ;;
            rewrite$'\n'*) BUFFER=${reply#rewrite$'\n'}; CURSOR=${#BUFFER}; return 0 ;;
            *) (( st > 128 )) && return 0 ;;
        esac
    fi
    zle __ferrowline_next_accept_line
}
zle -N accept-line __ferrowline_accept_line
() {
    local sock=${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/ferrowline/submissions.sock}
    if [[ -n $sock && -S $sock ]]; then
        "$__ferrowline_client" register --app zsh --pid "$$" ${WINDOWID:+--window "$WINDOWID"}
    fi
}
fi
)";

}  // namespace

std::optional<std::string> socketPathIn(const char* runtimeDirectory) {
    if (!runtimeDirectory || runtimeDirectory[0] != '/') return std::nullopt;
    std::string path(runtimeDirectory);
    if (path.back() != '/') path += '/';
    return path + std::string(SOCKET_FOLDER) + "/" + std::string(SOCKET_NAME);
}

std::optional<HookShell> hookShellFromName(std::string_view name) {
    if (name == "bash") return HookShell::bash;
    if (name == "zsh") return HookShell::zsh;
    return std::nullopt;
}

std::string shellInitScript(HookShell shell, std::string_view client) {
    std::string script(shell == HookShell::bash ? BASH_SCRIPT : ZSH_SCRIPT);
    replaceAll(script, "@CLIENT@", singleQuoted(client));
    return script;
}

}  // namespace fl::relay
