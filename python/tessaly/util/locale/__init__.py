"""locale package."""
