#include "core/url_query.h"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

TEST(FirstQueryValue, Table) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"thumb=1", "thumb", "1"},
      {"a=1&thumb=2&thumb=3", "thumb", "2"},
      {"thumb", "thumb", ""},
      {"&&thumb=1&", "thumb", "1"},
      {"th%75mb=a+b%20c", "thumb", "a b c"},
      {"thumb=%zz&thumb=ok", "thumb", "ok"},  // a broken escape is passed over
      {"thumb=%4", "thumb", std::nullopt},
      {"thumbs=1&xthumb=1", "thumb", std::nullopt},
      {"", "thumb", std::nullopt},
      {"file_id=%2B7&ticket=t", "file_id", "+7"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstQueryValue(c.query, c.key), c.want) << c.query;
}

TEST(QueryKeyCount, Table) {
  struct Case {
    const char* query;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"file_ids=1&xfile_id=1", 0},
      {"file_id=1", 1},
      {"file_id", 1},
      {"file_id=1&doctor_id=2&file_id=3", 2},
      {"file_id=1&file%5Fid=1", 2},     // the name as a reader decodes it
      {"file_id=1&file_id=%zz", 2},     // whatever its value
      {"file_id=1&file%zzid=2", 1},     // a name that does not decode is no name
      {"&&file_id=1&&", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryKeyCount(c.query, "file_id"), c.want) << c.query;
}

}  // namespace
}  // namespace kestrova::core
