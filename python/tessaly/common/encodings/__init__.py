"""encodings package."""
