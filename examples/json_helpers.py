"""Reshaping JSON-like data: keys to snake case, a filter by paths, access by path, a deep merge."""

from zunt_core.helpers.json import convert_keys_to_snake_case, filter_json, get_value_by_path, merge_dicts

record = convert_keys_to_snake_case({"userId": 7, "profile": {"firstName": "Ada", "lastName": "Lovelace"}})
print(record)  # {'user_id': 7, 'profile': {'first_name': 'Ada', 'last_name': 'Lovelace'}}
print(filter_json(record, ["user_id", "profile.first_name"]))  # {'user_id': 7, 'profile': {'first_name': 'Ada'}}
print(get_value_by_path(record, ["profile", "last_name"]))  # Lovelace
print(merge_dicts({"a": {"x": 1}, "b": 1}, {"a": {"y": 2}}))  # {'a': {'x': 1, 'y': 2}, 'b': 1}
