/*
 * Writes the proxy's user manual, one fixed Markdown text on arguments, logging configuration and
 * device ids, to whatever stream the caller passes in.
 */
#include <ostream>

#include "app/ProxyApp.hpp"

namespace tvx::wox::proxy {

// The text is a raw string literal, so line breaks, backticks and indentation reach the stream
// exactly as typed, and a parenthesis directly followed by a double quote would end it early.
// Nothing is filled in at run time: changed options or defaults must be edited here by hand.
void ProxyApp::write_documentation(std::ostream& os) {
  os << R"(# Telvix inference proxy

## Commandline arguments

- `-s, --socket-path` path to unix socket for connection
    default value /var/run/ztproxy.sock
- `-c, --config-path` path to configuration file

## Configuration

The main logger of the proxy is proxy/main by default it enables info level
of logs. To readjust, pass the following configuration option under logging:

```yaml
logging:
  component:
    - name: proxy/main
      cfg:
        level: info
        sink: default
```

# Notes

A Zel-2 device is identified by its physical id. There are two ways of
identifying a device:

1. GPIO based hardwired ID
   Details will follow in later releases.
2. USB or PCIe bus id

```
$ lspci -d <pci-vendor-id>:0002
6d:00.0 Processing accelerators: Device <pci-vendor-id>:0002
$ lsusb -d <usb-vendor-id>:0002
Bus 002 Device 003: ID <usb-vendor-id>:0002
```

Here `6d:00.0` is the PCIe device id and `002.003` the USB id.

## Terminology

- Physical ID: the id by which the host addresses one Zel-2 chip, its bus id
  or its hardwired id.
- Chip Info: the identification data that a Zel-2 chip reports about itself.
- Chip ID: the unique identifier programmed into a Zel-2 chip.
)";
}

}  // namespace tvx::wox::proxy
