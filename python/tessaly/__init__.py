"""tessaly: learns a pandas table and generates new rows with the same joint distribution."""

__version__ = "2.8.0"
