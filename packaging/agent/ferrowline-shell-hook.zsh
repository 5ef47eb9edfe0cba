# Ferrowline shell integration for interactive zsh: source this file from /etc/zsh/zshrc. Off
# unless the administrator's policy file /etc/ferrowline/managed.json sets
# "ShellIntegration": true.
if [[ -o interactive && -r /etc/ferrowline/managed.json && -r /usr/share/ferrowline/shell-hook.zsh ]]; then
    if [[ $(</etc/ferrowline/managed.json) =~ '"ShellIntegration"[[:space:]]*:[[:space:]]*true' ]]; then
        source /usr/share/ferrowline/shell-hook.zsh
    fi
fi
