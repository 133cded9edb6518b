#!/bin/sh
# Passes when the shared library calls none of libevent's process-wide settings:
# they belong to the host (which may use libevent itself) and would outlive the
# library, pointing into it after it is unloaded.
set -eu
settings='event_set_log_callback event_set_fatal_callback event_set_mem_functions event_enable_debug_mode
event_enable_debug_logging event_init evdns_init evdns_set_log_fn evdns_set_transaction_id_fn
evdns_set_random_bytes_fn evthread_use_pthreads evthread_set_lock_callbacks evthread_set_condition_callbacks
evthread_set_id_callback evthread_enable_lock_debugging evthread_enable_lock_debuging
evutil_secure_rng_set_urandom_device_file evutil_secure_rng_add_bytes'
symbols=$(nm -D --undefined-only "$1")
imported=$(printf '%s\n' "$symbols" | awk '{print $NF}' | sed 's/@.*//')
found=""
for name in $settings; do
    if printf '%s\n' "$imported" | grep -qx "$name"; then
        found="$found $name"
    fi
done
if [ -n "$found" ]; then
    echo "process-wide libevent settings called:$found" >&2
    exit 1
fi
echo "no process-wide libevent setting called"
