// The built-in table of product versions that work with this build.
#include "version/VersionCompat.hpp"

namespace tvx::wox::versioning::detail {

const std::string_view supported_versions_json = R"json(
{
    "config": [
        {
            "product": "proxy",
            "versions": [
                {
                    "major": 0,
                    "minor": 8,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 0,
                    "minor": 9,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 1,
                    "minor": 1,
                    "patch": 1,
                    "patch_minor": 0
                },
                {
                    "major": 1,
                    "minor": 3,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 1,
                    "minor": 3,
                    "patch": 2,
                    "patch_minor": 0
                },
                {
                    "major": 1,
                    "minor": 4,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 2,
                    "minor": 1,
                    "patch": 0,
                    "patch_minor": 0
                }
            ]
        },
        {
            "product": "cnn_model",
            "versions": [
                {
                    "major": 2,
                    "minor": 0,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 2,
                    "minor": 1,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 2,
                    "minor": 1,
                    "patch": 1,
                    "patch_minor": 0
                },
                {
                    "major": 2,
                    "minor": 2,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 2,
                    "minor": 3,
                    "patch": 0,
                    "patch_minor": 0
                }
            ]
        },
        {
            "product": "llm_model",
            "versions": [
                {
                    "major": 3,
                    "minor": 0,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 3,
                    "minor": 1,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 3,
                    "minor": 1,
                    "patch": 1,
                    "patch_minor": 0
                },
                {
                    "major": 3,
                    "minor": 2,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 3,
                    "minor": 3,
                    "patch": 0,
                    "patch_minor": 0
                }
            ]
        },
        {
            "product": "client_lib",
            "versions": [
                {
                    "major": 1,
                    "minor": 0,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 1,
                    "minor": 1,
                    "patch": 1,
                    "patch_minor": 0
                },
                {
                    "major": 1,
                    "minor": 1,
                    "patch": 2,
                    "patch_minor": 0
                },
                {
                    "major": 1,
                    "minor": 3,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 1,
                    "minor": 3,
                    "patch": 2,
                    "patch_minor": 0
                },
                {
                    "major": 2,
                    "minor": 1,
                    "patch": 0,
                    "patch_minor": 0
                }
            ]
        },
        {
            "product": "firmware",
            "versions": [
                {
                    "major": 0,
                    "minor": 5,
                    "patch": 2,
                    "patch_minor": 0
                },
                {
                    "major": 1,
                    "minor": 1,
                    "patch": 2,
                    "patch_minor": 0
                },
                {
                    "major": 2,
                    "minor": 0,
                    "patch": 0,
                    "patch_minor": 0
                },
                {
                    "major": 2,
                    "minor": 0,
                    "patch": 1,
                    "patch_minor": 0
                },
                {
                    "major": 2,
                    "minor": 0,
                    "patch": 2,
                    "patch_minor": 0
                },
                {
                    "major": 2,
                    "minor": 0,
                    "patch": 3,
                    "patch_minor": 0
                }
            ]
        },
        {
            "product": "pci_driver",
            "versions": [
                {
                    "major": 1,
                    "minor": 0,
                    "patch": 4,
                    "patch_minor": 0
                },
                {
                    "major": 1,
                    "minor": 0,
                    "patch": 6,
                    "patch_minor": 6
                }
            ]
        }
    ]
}
)json";

}  // namespace tvx::wox::versioning::detail
