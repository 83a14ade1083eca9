// The resources compiled into the Windows executable, read from the
// compiled resource file (the .res that the resource compiler writes and the
// linker embeds) and checked against the settings dialog's layout table and
// the picture sizes the program relies on. The layout of a .res file and of
// a dialog template are those of the Win32 documentation.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Resource {
  uint32_t type = 0;  // only resources with numeric type and name are kept
  uint32_t name = 0;
  std::vector<uint8_t> data;
};

uint16_t U16(const std::vector<uint8_t>& d, size_t o) {
  return o + 2 <= d.size() ? static_cast<uint16_t>(d[o] | (d[o + 1] << 8)) : 0;
}
uint32_t U32(const std::vector<uint8_t>& d, size_t o) {
  return static_cast<uint32_t>(U16(d, o)) | (static_cast<uint32_t>(U16(d, o + 2)) << 16);
}

// A name-or-ordinal field: 0xFFFF then a number, or a zero-ended UTF-16 text
// (ASCII here). Returns the offset after it.
size_t ReadId(const std::vector<uint8_t>& d, size_t o, bool* isNumber, uint32_t* number,
              std::string* text) {
  if (U16(d, o) == 0xFFFF) {
    *isNumber = true;
    *number = U16(d, o + 2);
    return o + 4;
  }
  *isNumber = false;
  text->clear();
  while (o + 2 <= d.size()) {
    uint16_t c = U16(d, o);
    o += 2;
    if (c == 0) break;
    text->push_back(static_cast<char>(c));
  }
  return o;
}

std::vector<Resource> LoadRes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Resource> out;
  size_t o = 0;
  while (o + 8 <= file.size()) {
    uint32_t dataSize = U32(file, o);
    uint32_t headerSize = U32(file, o + 4);
    if (headerSize < 8 || o + headerSize + dataSize > file.size()) break;
    bool typeIsNumber = false, nameIsNumber = false;
    uint32_t type = 0, name = 0;
    std::string text;
    size_t p = ReadId(file, o + 8, &typeIsNumber, &type, &text);
    ReadId(file, p, &nameIsNumber, &name, &text);
    if (typeIsNumber && nameIsNumber && dataSize > 0) {
      Resource r;
      r.type = type;
      r.name = name;
      r.data.assign(file.begin() + static_cast<long>(o + headerSize),
                    file.begin() + static_cast<long>(o + headerSize + dataSize));
      out.push_back(r);
    }
    o = (o + headerSize + dataSize + 3) & ~static_cast<size_t>(3);
  }
  return out;
}

const Resource* Find(const std::vector<Resource>& all, uint32_t type, uint32_t name) {
  for (const Resource& r : all) {
    if (r.type == type && r.name == name) return &r;
  }
  return nullptr;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    all_ = LoadRes(QV_WINE_RES);
    ASSERT_FALSE(all_.empty()) << "no resources in " << QV_WINE_RES;
  }
  std::vector<Resource> all_;
};

struct ControlRow {
  int id;  // -1: none
  const char* kind;  // BUTTON, EDIT, STATIC, COMBOBOX
  const char* text;
  int x, y, width, height;
  uint32_t style;
};

// The settings dialog, control by control in template (and tab) order.
// Edits: child, visible, border, tab stop (0x50810000), the password one
// also masked (ES_PASSWORD 0x20). Lists: 0x50210403. Buttons: child,
// visible, tab stop, text centred both ways (0x50010F00), Save and Shutdown
// as default buttons (+1). Labels: child, visible, group, left (0x50020000).
// The banner: child, visible, bitmap (0x5000000E) showing bitmap 122.
const ControlRow kControls[] = {
    {5003, "COMBOBOX", "", 35, 54, 35, 53, 0x50210403},
    {2, "BUTTON", "OK", 117, 86, 25, 14, 0x50010F00},
    {1000, "BUTTON", "Save", 89, 86, 26, 14, 0x50010F01},
    {3, "BUTTON", "Shutdown", 1, 86, 42, 14, 0x50010F01},
    {-1, "STATIC", "Encoding:", 3, 55, 32, 8, 0x50020000},
    {-1, "STATIC", "Pwd:", 3, 70, 17, 8, 0x50020000},
    {5007, "EDIT", "", 35, 68, 34, 13, 0x50810020},
    {-1, "STATIC", "Name:", 3, 41, 22, 8, 0x50020000},
    {5008, "EDIT", "", 30, 40, 40, 13, 0x50810000},
    {5004, "COMBOBOX", "", 103, 54, 34, 53, 0x50210403},
    {-1, "STATIC", "Security:", 74, 56, 28, 8, 0x50020000},
    {-1, "STATIC", "Freq:", 74, 70, 19, 8, 0x50020000},
    {5009, "EDIT", "", 103, 68, 32, 13, 0x50810000},
    {-1, "STATIC", "Display:", 74, 41, 26, 8, 0x50020000},
    {5010, "EDIT", "", 103, 40, 18, 13, 0x50810000},
    {-1, "STATIC", "#122", 0, 0, 201, 36, 0x5000000E},
};

std::string ClassName(bool isNumber, uint32_t number, const std::string& text) {
  if (!isNumber) return Upper(text);
  switch (number) {
    case 0x80: return "BUTTON";
    case 0x81: return "EDIT";
    case 0x82: return "STATIC";
    case 0x85: return "COMBOBOX";
    default: return "#" + std::to_string(number);
  }
}

TEST_F(ResourcesTest, SettingsDialogFollowsTheLayoutTable) {
  const Resource* dialog = Find(all_, 5, 117);
  ASSERT_NE(dialog, nullptr);
  const std::vector<uint8_t>& d = dialog->data;
  ASSERT_GE(d.size(), 18u);
  ASSERT_NE(U16(d, 2), 0xFFFF) << "an extended template: Windows CE wants the plain one";
  EXPECT_EQ(U32(d, 0), 0x90800240u);  // pop-up, visible, border, set-foreground, set-font
  EXPECT_EQ(U32(d, 4), 0u);
  ASSERT_EQ(U16(d, 8), 16u);
  EXPECT_EQ(U16(d, 10), 0);
  EXPECT_EQ(U16(d, 12), 0);
  EXPECT_EQ(U16(d, 14), 146);
  EXPECT_EQ(U16(d, 16), 153);
  bool isNumber = false;
  uint32_t number = 0;
  std::string text;
  size_t p = ReadId(d, 18, &isNumber, &number, &text);  // menu
  EXPECT_TRUE(!isNumber && text.empty());
  p = ReadId(d, p, &isNumber, &number, &text);  // class
  EXPECT_TRUE(!isNumber && text.empty());
  p = ReadId(d, p, &isNumber, &number, &text);  // caption
  EXPECT_TRUE(!isNumber && text.empty());
  EXPECT_EQ(U16(d, p), 8);
  p = ReadId(d, p + 2, &isNumber, &number, &text);
  EXPECT_EQ(text, "System");

  for (const ControlRow& row : kControls) {
    SCOPED_TRACE(std::string("control ") + std::to_string(row.id) + " " + row.text);
    p = (p + 3) & ~static_cast<size_t>(3);
    ASSERT_LE(p + 18, d.size());
    EXPECT_EQ(U32(d, p), row.style);
    EXPECT_EQ(U32(d, p + 4), 0u);
    EXPECT_EQ(static_cast<int16_t>(U16(d, p + 8)), row.x);
    EXPECT_EQ(static_cast<int16_t>(U16(d, p + 10)), row.y);
    EXPECT_EQ(static_cast<int16_t>(U16(d, p + 12)), row.width);
    EXPECT_EQ(static_cast<int16_t>(U16(d, p + 14)), row.height);
    EXPECT_EQ(static_cast<int16_t>(U16(d, p + 16)), row.id);
    p = ReadId(d, p + 18, &isNumber, &number, &text);
    EXPECT_EQ(ClassName(isNumber, number, text), row.kind);
    p = ReadId(d, p, &isNumber, &number, &text);
    EXPECT_EQ(isNumber ? "#" + std::to_string(number) : text, row.text);
    p += 2 + U16(d, p);  // creation data
  }
}

// A group icon lists its images: width, height, colour count, ... (14 bytes
// each after a 6-byte header).
struct IconImage {
  int width, height, colours;
};

std::vector<IconImage> GroupImages(const Resource& group) {
  std::vector<IconImage> images;
  const std::vector<uint8_t>& d = group.data;
  int count = U16(d, 4);
  for (int i = 0; i < count; ++i) {
    size_t o = 6 + static_cast<size_t>(i) * 14;
    if (o + 14 > d.size()) break;
    images.push_back(IconImage{d[o] == 0 ? 256 : d[o], d[o + 1] == 0 ? 256 : d[o + 1], d[o + 2]});
  }
  return images;
}

TEST_F(ResourcesTest, IconsHaveTheirSizesIn16Colours) {
  struct Row {
    uint32_t id;
    std::vector<int> sizes;
  };
  for (const Row& row : {Row{111, {32, 16}}, Row{112, {16}}, Row{113, {16}}}) {
    SCOPED_TRACE("icon " + std::to_string(row.id));
    const Resource* group = Find(all_, 14, row.id);
    ASSERT_NE(group, nullptr);
    std::vector<IconImage> images = GroupImages(*group);
    ASSERT_EQ(images.size(), row.sizes.size());
    for (size_t i = 0; i < images.size(); ++i) {
      EXPECT_EQ(images[i].width, row.sizes[i]);
      EXPECT_EQ(images[i].height, row.sizes[i]);
      EXPECT_EQ(images[i].colours, 16);
    }
  }
  // Idle and connected must not look alike.
  const Resource* idle = Find(all_, 14, 112);
  const Resource* connected = Find(all_, 14, 113);
  ASSERT_TRUE(idle && connected);
  const Resource* idleImage = Find(all_, 3, U16(idle->data, 6 + 12));
  const Resource* connectedImage = Find(all_, 3, U16(connected->data, 6 + 12));
  ASSERT_TRUE(idleImage && connectedImage);
  EXPECT_NE(idleImage->data, connectedImage->data);
}

TEST_F(ResourcesTest, BannerIs302By65In16Colours) {
  const Resource* banner = Find(all_, 2, 122);
  ASSERT_NE(banner, nullptr);
  const std::vector<uint8_t>& d = banner->data;  // a BITMAPINFOHEADER first
  ASSERT_GE(d.size(), 40u);
  EXPECT_EQ(U32(d, 4), 302u);
  EXPECT_EQ(U32(d, 8), 65u);
  EXPECT_EQ(U16(d, 14), 4);
}

TEST_F(ResourcesTest, StringOneNamesTheServer) {
  // Strings come in blocks of 16; string 1 is the second of block 1, each a
  // count followed by that many UTF-16 characters.
  const Resource* block = Find(all_, 6, 1);
  ASSERT_NE(block, nullptr);
  size_t o = 0;
  o += 2 + 2 * static_cast<size_t>(U16(block->data, o));  // string 0
  const size_t length = U16(block->data, o);
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(U16(block->data, o + 2 + 2 * i)));
  EXPECT_EQ(text, "Quorvalex Server");
}

}  // namespace
