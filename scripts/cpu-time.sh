# Sourced: `timed <label> <command...>` runs the command and prints its wall-clock time and the processor
# time (user + system) of everything it started, so a run on a small machine can be planned from a big one.

# Processor time of the finished children of shell process $1, in clock ticks (fields 16 and 17 of its
# stat line).
_vokt_child_cpu_ticks()
{
    local stat
    stat=$(cat "/proc/$1/stat")
    stat=${stat##*) } # from field 3 on: the command name may hold spaces
    set -- $stat
    echo $(( ${14} + ${15} ))
}

timed()
{
    local label=$1 me=$BASHPID t0 c0 t1 c1 status=0
    shift
    t0=$(date +%s.%N)
    c0=$(_vokt_child_cpu_ticks "$me")
    "$@" || status=$?
    t1=$(date +%s.%N)
    c1=$(_vokt_child_cpu_ticks "$me")
    awk -v l="$label" -v t0="$t0" -v t1="$t1" -v c="$(( c1 - c0 ))" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf "%s: %.0f s wall, %.0f s CPU (%.1f min on 2 processors at best)\n", l, t1 - t0, c / hz, (c / hz) / 120 }' >&2
    return $status
}
