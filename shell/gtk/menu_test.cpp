/*
 * Checks gtk_accelerator on a table of spellings: modifier synonyms, letter case, named keys, a
 * plus as the key, and an unknown modifier.
 */
#include "shell/gtk/menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(MenuAccelerator, ModifiersAndTheKeyAsGtkWritesThem) {
  struct Case {
    std::string_view given;
    std::string_view written;
  };
  const Case cases[] = {
      {"CmdOrCtrl+Shift+Q", "<Control><Shift>q"},
      {"CommandOrControl+N", "<Control>n"},
      {"Ctrl+Alt+Delete", "<Control><Alt>Delete"},
      {"Option+Cmd+I", "<Alt><Control>i"},
      {"Super+K", "<Super>k"},
      {"Meta+z", "<Super>z"},
      {"CmdOrCtrl++", "<Control>+"},
      {"F11", "F11"},
      {"Hyper+Q", "q"},  // a modifier GTK has no name for is left out
  };
  // The streamed input names the failing row, as EXPECT_EQ carries on with the rest.
  for (const Case& c : cases) EXPECT_EQ(noxel_app::gtk_accelerator(c.given), c.written) << c.given;
}

}  // namespace
