# bash completion for tidewright-cli
_tidewright_cli() {
    local cur prev words cword
    _init_completion || return
    local commands="devices send receive info help"
    if [[ $cword -eq 1 ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands --help" -- "$cur")
        return
    fi
    local command=${words[1]}
    case $prev in
        --wait | --to | --pin)
            # A number of seconds; a device name or HOST[:PORT]; a LocalSend receiver's PIN.
            return
            ;;
        --mode)
            mapfile -t COMPREPLY < <(compgen -W "ask known" -- "$cur")
            return
            ;;
        --text)
            [[ $cur == - || -z $cur ]] && COMPREPLY=(-)
            return
            ;;
    esac
    local options
    case $command in
        devices) options="--wait --help" ;;
        send) options="--to --wait --text --pin --unencrypted --help --" ;;
        receive) options="--mode --help" ;;
        info) options="--help" ;;
        *) return ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    if [[ $command == send ]]; then
        _filedir
    fi
} &&
    complete -F _tidewright_cli tidewright-cli
