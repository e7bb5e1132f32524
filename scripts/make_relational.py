"""Two tables of many categorical columns tied by known deterministic relations.

- ``orders``: a city lies in one country (a hierarchy), a product code names one
  product (a 1:1 mapping) of one category, the unit price is the product's, the
  total is quantity times unit price (a derived number), and only business
  customers pay by invoice.
- ``people``: education and years of education map 1:1, a husband is a married
  man and a wife a married woman, and only graduates work as professionals.

Both are drawn from a seeded generator, so every run sees the same rows.  The
benchmarks count the synthetic rows that break these relations through the
share of rows holding a pair of categorical values never seen in the real table.
"""

import numpy as np
import pandas as pd


def _pick(rng, options, p, n):
    p = np.asarray(p, dtype=float)
    return rng.choice(np.asarray(options, dtype=object), n, p=p / p.sum())


def _pick_per_row(rng, options, probs):
    """One of ``options`` per row, with the row's probabilities (rows of ``probs``)."""
    cum = np.cumsum(probs / probs.sum(axis=1, keepdims=True), axis=1)
    index = (rng.random(len(probs))[:, None] > cum).sum(axis=1).clip(0, len(options) - 1)
    return np.asarray(options, dtype=object)[index]


def orders(n: int = 20_000, seed: int = 11) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    cities = {"DE": ["Berlin", "Hamburg", "Munich", "Cologne"], "FR": ["Paris", "Lyon", "Lille"],
              "IT": ["Rome", "Milan", "Turin", "Naples"], "ES": ["Madrid", "Seville"], "NL": ["Utrecht", "Leiden"]}
    country = _pick(rng, list(cities), [0.35, 0.25, 0.2, 0.12, 0.08], n)
    city = np.empty(n, dtype=object)
    for name, options in cities.items():
        rows = country == name
        city[rows] = _pick(rng, options, 1 / np.arange(1, len(options) + 1), rows.sum())
    products = [("P01", "desk lamp", "home", 24.5), ("P02", "floor lamp", "home", 79.0),
                ("P03", "armchair", "home", 249.0), ("P04", "rug", "home", 119.0),
                ("P05", "notebook", "office", 3.2), ("P06", "stapler", "office", 8.9),
                ("P07", "printer paper", "office", 5.5), ("P08", "monitor", "tech", 189.0),
                ("P09", "keyboard", "tech", 39.0), ("P10", "headset", "tech", 59.0),
                ("P11", "webcam", "tech", 45.0), ("P12", "laptop stand", "office", 29.0)]
    customer_type = _pick(rng, ["private", "business"], [0.7, 0.3], n)
    business = customer_type == "business"
    base = np.array([3, 1, 0.5, 0.8, 2, 1, 2.5, 0.7, 1.2, 1, 0.8, 0.9])
    weights = np.where(business[:, None], base * np.array([1, 1, 1, 1, 3, 3, 4, 2, 2, 1, 1, 2]), base)
    product = (rng.random(n)[:, None] > np.cumsum(weights / weights.sum(axis=1, keepdims=True), axis=1)).sum(axis=1)
    product = product.clip(0, len(products) - 1)
    code, name, category, price = (np.array([p[i] for p in products], dtype=object)[product] for i in range(4))
    price = price.astype(float)
    quantity = np.clip(rng.poisson(np.where(business, 6.0, 1.5)) + 1, 1, 20).astype(np.int64)
    payment = np.where(business, _pick(rng, ["invoice", "card"], [0.8, 0.2], n),
                       _pick(rng, ["card", "paypal", "cash"], [0.55, 0.35, 0.1], n))
    weekday = _pick_per_row(rng, ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"],
                            np.where(business[:, None], [[5, 5, 5, 5, 4, 0.3, 0.2]], [[2, 2, 2, 2, 3, 5, 4]]))
    express = rng.random(n) < np.where(business, 0.1, 0.3) + 0.2 * (price > 100)
    return pd.DataFrame({"country": country, "city": city, "customer_type": customer_type,
                         "product_code": code, "product": name, "category": category,
                         "unit_price": price, "quantity": quantity, "total": np.round(quantity * price, 2),
                         "payment": payment, "weekday": weekday, "express": express})


def people(n: int = 20_000, seed: int = 13) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    age = np.clip(17 + rng.gamma(3.0, 9.0, n), 17, 90).astype(np.int64)
    sex = _pick(rng, ["male", "female"], [0.52, 0.48], n)
    levels = ["primary", "lower secondary", "upper secondary", "vocational", "associate", "bachelors",
              "masters", "doctorate"]
    years = np.array([6, 9, 12, 13, 14, 16, 18, 21], dtype=np.int64)
    grade = _pick_per_row(rng, range(8), np.where((age < 23)[:, None], [[1, 4, 6, 3, 2, 1, 0.05, 0.01]],
                                                  [[1, 2, 6, 4, 2, 4, 1.5, 0.3]])).astype(np.int64)
    married_p = 1 / (1 + np.exp(-(age - 30) / 5.0))
    status = np.where(rng.random(n) < married_p,
                      _pick(rng, ["married", "divorced", "widowed"], [0.8, 0.15, 0.05], n), "never married")
    status = np.where((status == "widowed") & (age < 45), "married", status).astype(object)
    relationship = np.where(status == "married", np.where(sex == "male", "husband", "wife"),
                            np.where(age < 26, _pick(rng, ["own child", "not in family"], [0.7, 0.3], n),
                                     _pick(rng, ["not in family", "unmarried"], [0.6, 0.4], n))).astype(object)
    graduate = grade >= 5
    occupation = np.where(graduate, _pick(rng, ["professional", "manager", "sales", "clerical"], [5, 3, 1, 1], n),
                          _pick(rng, ["craft", "service", "sales", "clerical", "transport", "manager"],
                                [3, 3, 2, 2, 2, 0.5], n)).astype(object)
    workclass = _pick_per_row(rng, ["private", "self employed", "government"],
                              np.where(graduate[:, None], [[6, 1.5, 3]], [[7, 2, 1]]))
    hours = np.clip(np.round(rng.normal(np.where(occupation == "manager", 47, 40), 9)), 8, 90).astype(np.int64)
    log_income = (9.6 + 0.09 * (years[grade] - 12) + 0.018 * (np.minimum(age, 60) - 40) + 0.012 * (hours - 40)
                  + 0.15 * (status == "married") + 0.1 * (sex == "male") + rng.normal(0, 0.45, n))
    return pd.DataFrame({"age": age, "sex": sex, "marital_status": status, "relationship": relationship,
                         "education": np.asarray(levels, dtype=object)[grade], "education_years": years[grade],
                         "occupation": occupation, "workclass": workclass, "hours_per_week": hours,
                         "high_income": log_income > 10.45})
