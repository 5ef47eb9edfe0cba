# Ferrowline shell integration for interactive bash (login shells read this file; for other
# shells source it from /etc/bash.bashrc). Off unless the administrator's policy file
# /etc/ferrowline/managed.json sets "ShellIntegration": true. Reads the file with builtins only.
if [ -n "${BASH_VERSION-}" ] && [ -r /etc/ferrowline/managed.json ] && [ -r /usr/share/ferrowline/shell-hook.bash ]; then
    case $- in
        *i*)
            __ferrowline_policy=
            read -r -d '' __ferrowline_policy < /etc/ferrowline/managed.json
            if [[ $__ferrowline_policy =~ \"ShellIntegration\"[[:space:]]*:[[:space:]]*true ]]; then
                . /usr/share/ferrowline/shell-hook.bash
            fi
            unset __ferrowline_policy
            ;;
    esac
fi
