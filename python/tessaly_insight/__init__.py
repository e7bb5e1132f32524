"""Metrics that compare an original with a synthetic table."""
