"""A network link between two namespaces whose delay, jitter, loss,
bandwidth and outages change at run time (see rig.py)."""
