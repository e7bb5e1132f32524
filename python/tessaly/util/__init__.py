"""Utilities shared across the package."""

from .postcode import get_postcode_key_from_df, postcodes_dict

__all__ = ["get_postcode_key_from_df", "postcodes_dict"]
