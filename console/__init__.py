"""The manager console: a manager of one's own for the agent, driven from a
browser or its JSON API (`python3 -m console --help`)."""
