// The patient data of imported cards: the checks and normalisation of edits, readable names, the
// choice of name and birth from the files, and the all-or-nothing edit of a card.
#include "app/import/imported_records.h"

#include <gtest/gtest.h>

#include "app/import/import_fixture.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Counts copies, not bytes: "Ж" takes two bytes in UTF-8, so 300 copies make a string of 600
// bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct PatchCase {
  const char* name;
  Json patch;
  std::string error;  // empty: accepted
  Json expect = nullptr;  // the normalised fields, when accepted
};

// Lists just the fields that are set, so an absent field and an emptied one stay apart: a patch of
// birth "" gives {"birth": ""}, while a null birth gives no key. Comparing the whole object also
// catches a field that was set without being asked for.
Json normalisedFields(const ImportedRecordPatch& p) {
  Json j = Json::object();
  auto put = [&](const char* k, const std::optional<std::string>& v) {
    if (v) j[k] = *v;
  };
  put("name", p.name);
  put("phone", p.phone);
  put("birth", p.birth);
  put("date", p.date);
  put("time", p.time);
  put("doctor", p.doctor);
  put("center", p.center);
  put("note", p.note);
  return j;
}

TEST(ImportedRecordPatch, ValidationTable) {
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte.
  const std::string badUtf8 = "\xC3\x28";
  // The length rows show that characters are counted: 300 Cyrillic letters pass at 600 bytes and
  // 301 fail. Runs of spaces in a name collapse, yet a tab there is refused, while a note keeps
  // its tabs and turns CR LF into LF. The last row breaks two rules at once to fix their order:
  // the 10001-character note is reported, not the name "?".
  const PatchCase cases[] = {
      {"every key null", Json{{"name", nullptr}, {"note", nullptr}}, "Нет изменений для сохранения"},
      {"no key", Json::object(), "Нет изменений для сохранения"},
      {"spaces in a name", Json{{"name", "  Иванов \t  Иван  "}}, "Недопустимые управляющие символы"},
      {"repeated spaces", Json{{"name", "  Иванов   Иван  "}}, "", Json{{"name", "Иванов Иван"}}},
      {"question mark", Json{{"name", "Иван?"}}, "Укажите читаемое ФИО пациента без вопросительных знаков"},
      {"digits only", Json{{"name", "12345"}}, "Укажите читаемое ФИО пациента без вопросительных знаков"},
      {"empty name", Json{{"name", "   "}}, "Укажите читаемое ФИО пациента без вопросительных знаков"},
      {"note with CR LF", Json{{"note", "a\r\nb\tc"}}, "", Json{{"note", "a\nb\tc"}}},
      {"note with a lone CR", Json{{"note", "a\rb"}}, "Недопустимые управляющие символы"},
      {"phone with a tab", Json{{"phone", "12\t34"}}, "Недопустимые управляющие символы"},
      {"C1 control", Json{{"doctor", "Д\u0085р"}}, "Недопустимые управляющие символы"},
      {"note of 10000", Json{{"note", std::string(10000, 'x')}}, "", Json{{"note", std::string(10000, 'x')}}},
      {"note of 10001", Json{{"note", std::string(10001, 'x')}},
       "Поле содержит слишком длинный или некорректный текст"},
      {"300 Cyrillic letters", Json{{"name", repeat("Ж", 300)}}, "", Json{{"name", repeat("Ж", 300)}}},
      {"301 Cyrillic letters", Json{{"name", repeat("Ж", 301)}},
       "Поле содержит слишком длинный или некорректный текст"},
      {"invalid UTF-8", Json{{"center", badUtf8}}, "Поле содержит слишком длинный или некорректный текст"},
      {"not text", Json{{"phone", 5}}, "Поле содержит слишком длинный или некорректный текст"},
      {"30 February", Json{{"birth", "2020-02-30"}}, "Укажите корректную дату"},
      {"29 February of a leap year", Json{{"birth", "2020-02-29"}}, "", Json{{"birth", "2020-02-29"}}},
      {"year 0000", Json{{"date", "0000-01-01"}}, "Укажите корректную дату"},
      {"other form", Json{{"date", "01.02.2020"}}, "Укажите корректную дату"},
      {"empty birth clears", Json{{"birth", ""}}, "", Json{{"birth", ""}}},
      {"bad date checked before bad birth", Json{{"birth", "x"}, {"date", "y"}}, "Укажите корректную дату"},
      {"one hour digit", Json{{"time", "9:05"}}, "", Json{{"time", "9:05"}}},
      {"two hour digits", Json{{"time", "09:05"}}, "", Json{{"time", "09:05"}}},
      {"one minute digit", Json{{"time", "9:5"}}, "Укажите время в формате ЧЧ:ММ"},
      {"hour 24", Json{{"time", "24:00"}}, "Укажите время в формате ЧЧ:ММ"},
      {"minute 60", Json{{"time", "23:60"}}, "Укажите время в формате ЧЧ:ММ"},
      {"length before name", Json{{"name", "?"}, {"note", std::string(10001, 'x')}},
       "Поле содержит слишком длинный или некорректный текст"},
  };
  for (const auto& c : cases) {
    auto patch = importedRecordPatchFromJson(c.patch);
    // A refusal may come from reading the JSON or from the validation after it; both end up in one
    // status, so a row states the message and not the step that gave it. The patch is compared
    // after both steps, in its normalised form.
    Status st = patch ? validateImportedRecordPatch(*patch) : Status(Fail(patch.error()));
    if (c.error.empty()) {
      // Has to stop the test on failure, because the next line dereferences the patch, which holds
      // no value when reading the JSON failed.
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_EQ(normalisedFields(*patch), c.expect) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

// An empty result means that the name can't be shown and the caller needs another source. Tabs and
// line ends count as spaces here, unlike in an edited name. Digits are fine beside letters, as in
// "O'Brien-Smith 2", but "123 456" has no letter and gives "".
TEST(ReadablePatientName, Table) {
  struct Case {
    std::string text;
    std::string readable;
  };
  const Case cases[] = {
      {"Иванов Иван", "Иванов Иван"},
      {"  DOE \t JOHN\n", "DOE JOHN"},
      {"O'Brien-Smith 2", "O'Brien-Smith 2"},
      {"???", ""},
      {"Иван?", ""},
      {"Ив\xEF\xBF\xBDн", ""},   // U+FFFD
      {"\xC3\x28", ""},          // not UTF-8
      {"Иван\x01", ""},
      {"123 456", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(readablePatientName(c.text), c.readable) << c.text;
}

// Name and birth fall back independently. The name is taken from the patient text, then the DICOM,
// then the volume's file name without its extension, then a fixed default; each candidate must be
// readable. "Scan 01.dcm" therefore gives "Scan 01", while "001.dcm" leaves "001", which has no
// letter, and ends at the default.
TEST(ImportedPatient, NameAndBirthComeFromTheFilesInTheirOrder) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string volumeName;
    std::string dicomPatient;
    std::string text;  // empty: no patient file
    std::string wantName;
    std::string wantBirth;
  };
  const Case cases[] = {
      {"text file first", "ct.dcm", "IVANOV^IVAN", test::ImportPatientText("Петров", "Пётр", "15.03.1990"),
       "Петров Пётр", "1990-03-15"},
      {"DICOM when the text has no name", "ct.dcm", "IVANOV^IVAN", test::ImportPatientText("", "", ""),
       "IVANOV IVAN", "1980-01-02"},
      {"volume name when both are unreadable", "Scan 01.dcm", "???^??", "", "Scan 01", "1980-01-02"},
      {"default for a digits-only name", "001.dcm", "???", "", "Импортированный КТ", "1980-01-02"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets a numbered folder of its own, so a patient file written for one row can't lie
    // beside the volume of the next.
    const fs::path folder = dir / std::to_string(n++);
    test::WriteText(folder / c.volumeName, test::ImportDICOM(c.dicomPatient));
    // Stays an empty path when the row has no patient file, which is how importedPatient is told
    // that there is none.
    fs::path text;
    if (!c.text.empty()) {
      text = folder / "ct.txt";
      test::WriteText(text, c.text);
    }
    const importedPatientInfo got = importedPatient(folder / c.volumeName, text);
    EXPECT_EQ(got.name, c.wantName) << c.name;
    EXPECT_EQ(got.birth, c.wantBirth) << c.name;
  }
}

class UpdateImportedRecordTest : public test::ImportApp {
 protected:
  // Puts a study straight into the library without running an import. The key is "import-" plus
  // the given digits, so two studies in one test need different ones. The check is an EXPECT
  // because a fatal assertion can't be used in a function that returns a value.
  core::Study imported(const std::string& hex, const std::string& owner = "doctor-17") {
    core::Study s;
    s.imported = true;
    s.key = "import-" + hex;
    s.owner = owner;
    s.fileId = -1700000000000;
    s.record.id = -1700000000000;
    s.record.name = "Старое Имя";
    s.record.note = "Импортировано с этого компьютера";
    EXPECT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      l.studies.push_back(s);
      return Ok();
    }));
    return s;
  }
  // The owner is the account the card was opened under, passed apart from the signed-in one so
  // that a test can make the two differ.
  Reply update(const Json& keys, const Json& patch, const std::string& owner = "doctor-17") {
    return reply(UpdateImportedRecord(*app, owner, keys, patch));
  }
  // An unknown key gives a default record, so a lost study shows up as a failed comparison of its
  // fields.
  core::Record recordOf(const std::string& key) {
    for (const auto& s : studies())
      if (s.key == key) return s.record;
    return {};
  }
};

TEST_F(UpdateImportedRecordTest, WritesEveryPresentFieldIntoEveryListedStudyAndPushesState) {
  const auto a = imported(std::string(32, 'a'));
  const auto b = imported(std::string(32, 'b'));
  webview::Bindings table;
  ASSERT_TRUE(app->Register(table));
  // Goes through the binding table instead of update(), which also covers the order of the
  // arguments: owner, keys, patch. The null phone counts as absent, and the name loses its outer
  // and repeated spaces.
  auto answer = table.Call("UpdateImportedRecord",
                           Json::array({"doctor-17", Json::array({a.key, b.key}),
                                        Json{{"name", " Новое   Имя "}, {"birth", "1990-03-15"}, {"phone", nullptr}}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  for (const auto& key : {a.key, b.key}) {
    const core::Record r = recordOf(key);
    EXPECT_EQ(r.name, "Новое Имя");
    EXPECT_EQ(r.birth, "1990-03-15");
    EXPECT_EQ(r.note, "Импортировано с этого компьютера");  // absent: kept
  }
  EXPECT_FALSE(eventsNamed("state").empty());
}

TEST_F(UpdateImportedRecordTest, RefusalsLeaveTheLibraryUnchanged) {
  const auto own = imported(std::string(32, 'a'));
  const auto foreign = imported(std::string(32, 'c'), "clinic-5");
  // Has the right owner but is not marked as imported, so its refusal can't be put down to the
  // account.
  core::Study downloaded;
  downloaded.key = "doctor-17-5-" + std::string(64, 'f');
  downloaded.owner = "doctor-17";
  downloaded.fileId = 5;
  downloaded.record.id = 12;
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    l.studies.push_back(downloaded);
    return Ok();
  }));
  const Json name = Json{{"name", "Другое Имя"}};
  // None of these keys exists in the library, yet the expected error is the one about the
  // selection: the number of keys is checked before any is looked up.
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) many.push_back("k" + std::to_string(i));
  struct Case {
    const char* name;
    Json keys;
    Json patch;
    std::string owner;
    std::string error;
  };
  // Several rows put a valid key first and the offending one second, so an edit that wrote study
  // by study would already have changed the first. "patch before keys" has both an empty patch and
  // an empty key, and the patch is the one reported.
  const Case cases[] = {
      {"no keys", Json::array(), name, "doctor-17", "Не выбрана импортированная карточка"},
      {"not a list", nullptr, name, "doctor-17", "Не выбрана импортированная карточка"},
      {"1001 keys", many, name, "doctor-17", "Не выбрана импортированная карточка"},
      {"patch before keys", Json::array({""}), Json::object(), "doctor-17", "Нет изменений для сохранения"},
      {"empty key", Json::array({own.key, ""}), name, "doctor-17", "Некорректный список снимков"},
      {"key twice", Json::array({own.key, own.key}), name, "doctor-17", "Некорректный список снимков"},
      {"another owner", Json::array({own.key}), name, "doctor-18", "Аккаунт изменился. Откройте карточку заново"},
      {"a downloaded study", Json::array({own.key, downloaded.key}), name, "doctor-17",
       "Изменять можно только собственные импортированные карточки"},
      {"another account's import", Json::array({own.key, foreign.key}), name, "doctor-17",
       "Изменять можно только собственные импортированные карточки"},
      {"a key without a study", Json::array({own.key, "import-" + std::string(32, 'd')}), name, "doctor-17",
       "Состав карточки изменился. Откройте её заново"},
  };
  const core::Library before = app->Store().Snapshot();
  for (const auto& c : cases) {
    const Reply r = update(c.keys, c.patch, c.owner);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  // Compares whole studies once after all rows, so a partial write by any of them fails here, even
  // one to a field that no row names.
  EXPECT_EQ(app->Store().Snapshot().studies, before.studies);
}

}  // namespace
}  // namespace kestrova
