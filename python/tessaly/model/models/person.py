"""Models of people: gender and country histograms, and names drawn per gender and country."""

from functools import lru_cache
from typing import Any, Dict, Optional

import numpy as np
import pandas as pd

from .histogram import DiscreteModel


class GenderModel(DiscreteModel):
    """The genders of a person group, a histogram the engine may learn."""


class CountryModel(DiscreteModel):
    """The countries of a person or address group, with the address provider of each."""

    def __init__(self, meta):
        super().__init__(meta)
        self._providers: Optional[Dict[str, Any]] = None

    def fit(self, df: pd.DataFrame) -> "CountryModel":
        super().fit(df)
        self._providers = None  # the countries may have changed
        return self

    @property
    def country_to_provider_map(self) -> Dict[str, Any]:
        """Each known country value (a name or a code) with the Faker provider of its first
        address locale; a country without an address locale of its own gets the en_GB one."""
        if self._providers is None:
            from ...util.locale.faker_utils import Provider
            from ...util.locale.locale import get_supported_country_codes, lookup_country_code

            locales_of = get_supported_country_codes(provider_type=Provider.ADDRESS)
            providers: Dict[str, Any] = {}
            for country in self.categories:
                if not isinstance(country, str):
                    continue
                code = lookup_country_code(country)
                locale = locales_of[code][0] if code in locales_of else "en_GB"
                providers[country] = faker_for_locale(locale)
            self._providers = providers
        return self._providers


@lru_cache(maxsize=None)
def faker_for_locale(locale: str):
    """One shared Faker provider per locale: creating one takes tens of milliseconds."""
    from faker import Faker

    return Faker(locale)


_FEMALE = {"f", "female", "w", "woman", "mrs", "ms", "miss"}


class PersonModel(DiscreteModel):
    """A person group: gender and country are hidden models (learned by the engine), the
    names are generated to match them."""

    def __init__(self, meta):
        super().__init__(meta)
        labels = getattr(meta, "labels", None)
        self.labels = labels
        self.hidden_model_gender = self._hidden(GenderModel, getattr(labels, "gender", None))
        self.hidden_model_country = self._hidden(CountryModel, getattr(labels, "country", None))

    def _hidden(self, kind, column):
        if not column:
            return None
        for child in getattr(self._meta, "children", None) or []:
            if child.name == column:
                return kind(child)
        return None

    @property
    def categories(self):
        return list(getattr(self._meta, "categories", None) or [])

    def fit(self, df: pd.DataFrame) -> "PersonModel":
        for hidden in (self.hidden_model_gender, self.hidden_model_country):
            if hidden is not None and hidden.name in df.columns:
                hidden.fit(df)
        self._fitted = True
        return self

    def sample(self, n: Optional[int] = None, produce_nans: bool = True,
               conditions: Optional[pd.DataFrame] = None, associations=None) -> pd.DataFrame:
        from faker import Faker

        n = self._rows(n, conditions)
        labels = self.labels
        given = conditions.reset_index(drop=True) if conditions is not None else pd.DataFrame(index=range(n))
        out = pd.DataFrame(index=range(n))
        gender = None
        for hidden in (self.hidden_model_gender, self.hidden_model_country):
            if hidden is None:
                continue
            if hidden.name in given.columns:
                out[hidden.name] = given[hidden.name].to_numpy()
            else:
                out[hidden.name] = hidden.sample(n, produce_nans=produce_nans, associations=associations)[hidden.name]
        if self.hidden_model_gender is not None:
            gender = out[self.hidden_model_gender.name].astype(str).str.lower().isin(_FEMALE).to_numpy()
        else:
            gender = np.random.random_sample(n) < 0.5
        fake = Faker()
        first = np.array([fake.first_name_female() if g else fake.first_name_male() for g in gender], dtype=object)
        last = np.array([fake.last_name() for _ in range(n)], dtype=object)
        columns = {
            "firstname": first, "lastname": last,
            "name": first + " " + last,
            "title": np.where(gender, "Ms", "Mr").astype(object),
            "email": np.char.lower((first + "." + last).astype(str)).astype(object) + "@example.com",
            "username": np.char.lower((first + last).astype(str)).astype(object),
        }
        for field, values in columns.items():
            column = getattr(labels, field, None) if labels is not None else None
            if column:
                out[column] = values
        for field in ("mobile_number", "home_number", "work_number"):
            column = getattr(labels, field, None) if labels is not None else None
            if column:
                out[column] = ["0" + "".join(map(str, row)) for row in np.random.randint(0, 10, size=(n, 10))]
        if labels is not None and getattr(labels, "password", None):
            out[labels.password] = [fake.password() for _ in range(n)]
        return out
