// The store tests run each case against both stores: SQLite in a file of
// the test's own, PostgreSQL in a fresh database of the test program's
// server (skipped when PostgreSQL is not installed). A second store on the
// same database plays a second relay node.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pg_cluster.h"
#include "store/store.h"
#include "support.h"

namespace ferrolt::relay {

enum class StoreKind { Sqlite, Postgresql };

inline std::string store_kind_name(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::Sqlite ? "Sqlite" : "Postgresql";
}

class StoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Postgresql) {
      test::PgCluster* cluster = test::PgCluster::shared();
      if (cluster == nullptr) GTEST_SKIP() << *test::PgCluster::missing();
      spec_ = cluster->create_database();
    } else {
      spec_ = dir_ / "relay.db";
    }
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }

  // Another store on the same database, as a second node has.
  std::unique_ptr<Store> open(int pool_size = 8) {
    Result<std::unique_ptr<Store>> opened = open_store(spec_, StoreOptions{pool_size});
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(opened.value()) : nullptr;
  }

  Store& store() { return *store_; }

  // A device linked at `now_ms` with a PC token made from `name`.
  int64_t link(const std::string& name, int64_t now_ms = 1000) {
    EXPECT_EQ(*store().register_attempt(lookup_of(name), sha256("poll" + name), now_ms, 0),
              RegisterOutcome::Registered);
    StoreResult<LinkOutcome> linked = store().link_attempt(
        lookup_of(name), "key" + name, "mac" + name, sha256("pc" + name), now_ms, 0);
    EXPECT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->kind, LinkKind::Linked);
    return linked->device_id;
  }

  // Six characters of the code alphabet, distinct for distinct names.
  static std::string lookup_of(const std::string& name) {
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string lookup;
    std::size_t value = std::hash<std::string>()(name);
    for (int i = 0; i < 6; ++i, value /= 32) lookup += kAlphabet[value % 32];
    return lookup;
  }

  test::TempDir dir_;
  std::string spec_;
  std::unique_ptr<Store> store_;
};

}  // namespace ferrolt::relay
