# shellcheck shell=bash
# The default simulation folder of a checkout, sourced by hubsim, scripts/run.sh and
# the benchmark: one folder per user, per kind of run and per checkout, so two
# clones (or the benchmark and a hand run) never take each other's hub down.
#   hubsim_default_root KIND CHECKOUT    (KIND: "", demo, bench, armel-bench)
hubsim_default_root() {
    local tag
    tag=$(printf '%s' "$2" | cksum | cut -d' ' -f1)
    printf '/var/tmp/hubsim%s-%s-%08x\n' "${1:+-$1}" "$(id -u)" "$tag"
}
