/*
 * Gives each statistics column a name, a typed value and a text form. Code that handles columns
 * alike can go through IMetric, while the records fill and read the public value directly.
 */
#pragma once
// The named columns that the statistics records are made of. A record holds
// its metrics by value; the writers read the values directly.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace tvx::wox::modelrun::utils {

class IMetric {
 public:
  virtual std::string get_name() const = 0;
  virtual std::string print() const = 0;
  virtual int32_t get() const = 0;

 protected:
  // Copying and destruction are protected, so a metric cannot be sliced or deleted through the
  // base, and the destructor need not be virtual.
  IMetric() = default;
  IMetric(const IMetric&) = default;
  IMetric& operator=(const IMetric&) = default;
  ~IMetric() = default;
};

class IntMetric : public IMetric {
 public:
  explicit IntMetric(std::string name = {}) : name(std::move(name)) {}
  std::string get_name() const override { return name; }
  std::string print() const override { return std::to_string(value); }
  int32_t get() const override { return 0; }

  uint64_t value = 0;
  std::string name;
};

class FloatMetric : public IMetric {
 public:
  explicit FloatMetric(std::string name = {}, int32_t marker = 0) : name(std::move(name)), marker(marker) {}
  std::string get_name() const override { return name; }
  // Always six decimals, so 2.5 prints as 2.500000; the CSV rows of the records format floats
  // differently.
  std::string print() const override {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
  }
  // Only float columns can return a non-zero marker.
  int32_t get() const override { return marker; }

  float value = 0;
  std::string name;
  int32_t marker = 0;  // 1 on bandwidth and throughput columns
};

class StringMetric : public IMetric {
 public:
  explicit StringMetric(std::string name = {}) : name(std::move(name)) {}
  std::string get_name() const override { return name; }
  std::string print() const override { return value; }
  int32_t get() const override { return 0; }

  std::string value;
  std::string name;
};

}  // namespace tvx::wox::modelrun::utils
