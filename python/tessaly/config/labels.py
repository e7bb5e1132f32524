"""Records naming the columns of person and address column groups, and the address model's settings."""

from dataclasses import dataclass, field
from typing import Optional

from ._nested import rebuild_nested


@dataclass
class PersonLabels:
    title: Optional[str] = None
    gender: Optional[str] = None
    name: Optional[str] = None
    firstname: Optional[str] = None
    lastname: Optional[str] = None
    email: Optional[str] = None
    username: Optional[str] = None
    password: Optional[str] = None
    mobile_number: Optional[str] = None
    home_number: Optional[str] = None
    work_number: Optional[str] = None
    country: Optional[str] = None


@dataclass
class AddressLabels:
    country: Optional[str] = None
    postcode: Optional[str] = None
    state: Optional[str] = None
    city: Optional[str] = None
    street: Optional[str] = None
    house_number: Optional[str] = None
    flat: Optional[str] = None
    full_address: Optional[str] = None


@dataclass
class AddressRecord:
    postcode: Optional[str] = None
    city: Optional[str] = None
    street: Optional[str] = None
    house_number: Optional[str] = None
    flat: Optional[str] = None
    state: Optional[str] = None
    country: Optional[str] = None
    full_address: Optional[str] = None


@dataclass
class PostcodeModelConfig:
    postcode_level: int = 0


@dataclass
class AddressModelConfig:
    learn_postcodes: bool = False
    sample_addresses: bool = False
    postcode_level: int = 0
    postcode_model_config: PostcodeModelConfig = field(default_factory=PostcodeModelConfig)

    def __post_init__(self):
        rebuild_nested(self, postcode_model_config=PostcodeModelConfig)
