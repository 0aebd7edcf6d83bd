"""Typed settings from the process environment, and a .env file that the first plugin manager loads."""

import os
import pathlib
import tempfile
from typing import Any

from zunt_core import ConfigService, PluginHandler, PluginManager


class AppHandler(PluginHandler):
    @classmethod
    def create_injections(cls, instance: Any) -> dict[type[Any], Any]:
        return {}

    @classmethod
    def initialize_plugin(cls, instance: Any, plugin: Any) -> None:
        pass


env_file = pathlib.Path(tempfile.mkdtemp(), ".env")
env_file.write_text("SHOP_PAGE_SIZE=50\nSHOP_CURRENCIES=IDR, USD\nSHOP_DEBUG=yes\nSHOP_REGION=jakarta\n")
os.environ["SHOP_REGION"] = "bandung"  # a variable already set keeps its value
PluginManager(handlers=[AppHandler()], env_file=str(env_file))  # without env_file: the nearest .env

print(ConfigService.get_int("SHOP_PAGE_SIZE", default=20))  # 50
print(ConfigService.get_list("SHOP_CURRENCIES"))  # ['IDR', 'USD']
print(ConfigService.get_bool("SHOP_DEBUG", default=False))  # True
print(ConfigService.get_string("SHOP_REGION"))  # bandung
try:
    ConfigService.require_as("SHOP_CURRENCIES", int)
except ValueError as err:
    print(err)  # Environment variable SHOP_CURRENCIES cannot be converted to int
