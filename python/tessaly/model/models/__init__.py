"""models package (re-exports are filled in as its modules land)."""
