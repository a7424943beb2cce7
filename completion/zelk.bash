# bash completion for zelk, the drav listener: commands, each command's
# options, and the listener ids that "zelk __ids" finds in this home.

_zelk_ids()
{
    # The zelk that is being completed, when it can be run as typed.
    local exe=${COMP_WORDS[0]}
    [[ $exe == */* && -x $exe ]] || exe=zelk
    "$exe" __ids 2>/dev/null
}

# Offers the ids that begin with $1. An id may hold spaces: each stays one
# word, quoted by readline as a file name would be.
_zelk_offer_ids()
{
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$(_zelk_ids)" -- "$1"))
    if ((${#COMPREPLY[@]})) && [[ $(type -t compopt) == builtin ]]; then
        compopt -o filenames 2>/dev/null
    fi
}

_zelk()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="poll send pulse pulses inbox history agents status stop help"
    COMPREPLY=()

    # The command is the first word after zelk that is not an option.
    local i command= command_at=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} != -* ]]; then
            command=${COMP_WORDS[i]}
            command_at=$i
            break
        fi
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help -h --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return 0
    fi

    local options= id_options= value_options=
    case $command in
        poll)
            options="--live --psyche --force --poll-ms --session-id --pulse-secs --deliver-once"
            value_options="--poll-ms --session-id --pulse-secs" ;;
        send)
            options="--to --from"
            id_options="--to --from" ;;
        pulse)
            options="--at --in --cancel --all --match"
            value_options="--at --in --match" ;;
        pulses)
            options="--all --json --no-legend" ;;
        inbox)
            options="--json --no-legend" ;;
        status)
            options="--json" ;;
        history)
            options="--limit --from --since --json --no-legend --follow"
            id_options="--from"
            value_options="--limit --since" ;;
        agents)
            options="--json --prune --no-legend" ;;
        stop)
            # --wait takes an optional number of seconds.
            options="--wait" ;;
        help)
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            return 0 ;;
        *)
            return 0 ;;
    esac
    options+=" --help"

    # The value of an option: an id, or something only the user knows.
    if [[ " $id_options " == *" $prev "* ]]; then
        _zelk_offer_ids "$cur"
        return 0
    fi
    if [[ " $value_options " == *" $prev "* ]]; then
        return 0
    fi

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return 0
    fi

    # The first operand is a listener id (for send, the recipient, unless
    # --to names them); agents takes none, and later operands are texts.
    local operands=0 word skip=
    for ((i = command_at + 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $skip ]]; then skip=; continue; fi
        if [[ " $id_options $value_options " == *" $word "* ]]; then
            skip=1
        elif [[ $word =~ ^[0-9]+$ && ${COMP_WORDS[i - 1]} == --wait ]]; then
            :
        elif [[ $word != -* ]]; then
            ((operands++))
        fi
    done
    if [[ $command == send ]]; then
        for ((i = command_at + 1; i < COMP_CWORD; i++)); do
            [[ ${COMP_WORDS[i]} == --to ]] && return 0
        done
    fi
    if [[ $command != agents ]] && ((operands == 0)); then
        _zelk_offer_ids "$cur"
    fi
    return 0
}

complete -F _zelk zelk
