"""Simulated Kubernetes API server for the plugin's tests (see README.md)."""
