# Run loop, timers, process list, application lookup and launch, and
# commands to running applications over the session bus (sd-bus).
