// The download script the manager writes next to itself and runs with zyn-python3.
#include "internal/platform/platform.h"

namespace platform {
namespace {

// Kept free of the token: it arrives in the environment, never on the command line.
constexpr std::string_view kScript =
    R"PY(# Downloads one ModelScope model into a folder; tarnel runs it with zyn-python3.
import argparse
import os
import sys

# Where the token is looked for when --access_token is empty, in this order.
TOKEN_VARIABLES = (
    "MODELSCOPE_API_TOKEN",
    "TARNEL_MODELSCOPE_ACCESS_TOKEN",
    "MODELSCOPE_ACCESS_TOKEN",
    "MODELSCOPE_TOKEN",
)


def find_token(given):
    token = (given or "").strip()
    if token:
        return token
    for name in TOKEN_VARIABLES:
        value = os.environ.get(name, "").strip()
        if value:
            return value
    return ""


def login_to_hub(token):
    try:
        from modelscope.hub.api import HubApi
    except ImportError:
        return False
    HubApi().login(token)
    return True


def download(model, save_dir, token):
    from modelscope import snapshot_download

    if token:
        try:
            snapshot_download(model, local_dir=save_dir, token=token)
            return
        except TypeError as error:
            # Clients without the token argument take it through a hub login instead.
            if "token" not in str(error) or not login_to_hub(token):
                raise
    snapshot_download(model, local_dir=save_dir)


def main():
    parser = argparse.ArgumentParser(description="Download a model from ModelScope.")
    parser.add_argument("--model", required=True, help="model id, such as owner/name")
    parser.add_argument("--save_dir", required=True, help="folder to download into")
    parser.add_argument("--access_token", default="", help="ModelScope access token")
    args = parser.parse_args()
    try:
        download(args.model, args.save_dir, find_token(args.access_token))
    except Exception as error:
        print("download of %s failed: %s" % (args.model, error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
)PY";

}  // namespace

// Gives the Python text unchanged, as a view of static storage that stays valid for the whole run.
// The script takes the token from --access_token when it is not blank, otherwise from the first
// non-blank variable of TOKEN_VARIABLES, checked in that order, with whitespace stripped. With a
// token it passes it to snapshot_download. If that raises a TypeError mentioning "token" and the
// hub client imports, it logs in with the token and downloads without the argument; otherwise it
// re-raises. Any failure prints "download of <model> failed: ..." on stderr and exits 1; success
// exits 0.
std::string_view ModelScopeScript() { return kScript; }

}  // namespace platform
