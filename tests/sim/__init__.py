"""Stand-ins for what surrounds the agent in tests and the demo: a simulated
router (device.py), the manager (manager.py) and its certificates (certs.py)."""
