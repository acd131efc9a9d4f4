#include "e2e/window/launcher_page.h"

#include <gtest/gtest.h>

namespace velmor::test::window {

void enter_credentials(const std::string& login, const std::string& password) {
  ASSERT_TRUE(wait_for([](const A11yNode& n) { return n.role == "entry" && n.name == "Логин" && n.focused; }))
      << "the sign-in dialog did not open on its login field";
  type(login);
  key("Tab");
  type(password);
  key("Return");
}

bool code_step_shown() { return wait_for(named("heading", "Код из приложения")).has_value(); }

void pick_character(const std::string& nick) {
  auto picker = wait_for(named("combo box", "Персонаж для входа"));
  ASSERT_TRUE(picker) << "no character list";
  click(*picker);
  auto option = wait_for([&](const A11yNode& n) { return n.name.rfind(nick, 0) == 0 && n.role != "combo box"; });
  ASSERT_TRUE(option) << "the character list did not open";
  click(*option);
  auto save = wait_for(named("push button", "Сохранить"));
  ASSERT_TRUE(save);
  click(*save);
  ASSERT_TRUE(wait_gone(named("heading", "Вход выполнен"))) << "the dialog stayed open";
}

Pick account_row(const std::string& login, const std::string& nick) {
  return [=](const A11yNode& n) {
    const std::string all = n.name + n.text;
    return all.find(login) != std::string::npos && all.find(nick) != std::string::npos;
  };
}

}  // namespace velmor::test::window
