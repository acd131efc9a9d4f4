#include "e2e/window/launcher_page.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/window/x_session.h"

namespace velmor::test::window {

namespace {

Pick entry(const std::string& name) { return named("entry", name); }

}  // namespace

void open_sign_in() {
  ASSERT_TRUE(press(named("push button", "Добавить"), [] { return !shown(entry("Логин")).empty(); }))
      << "the Add button did not open the sign-in dialog";
}

void enter_credentials(const std::string& login, const std::string& password) {
  ASSERT_TRUE(wait_for(focused(entry("Логин")))) << "the sign-in dialog did not open on its login field";
  ASSERT_TRUE(type_into(entry("Логин"), login)) << "the login field does not hold " << login;
  // The password field ("password text") shows a mark for each character, whichever mark the web
  // engine draws, and its placeholder while it is empty.
  const auto characters = [](const std::string& text) {
    return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  };
  const auto as_long = [&](const std::string& shown) {
    return shown != "Пароль" && characters(shown) == characters(password);
  };
  ASSERT_TRUE(type_into(named("password text", "Пароль"), password, as_long))
      << "the password field does not hold the password";
  // Sent once the form is busy with it or gone: the button taken out of use while the service
  // answers, then the code step, the characters, or the dialog closed.
  const Pick submit = named("push button", "Войти");
  ASSERT_TRUE(press(submit, [&] { return gone(enabled(submit)); })) << "the sign-in was not sent";
}

bool code_step_shown() { return wait_for(named("heading", "Код из приложения")).has_value(); }

void enter_code(const std::string& code) {
  const auto cell = [](std::size_t i) { return entry("Цифра " + std::to_string(i + 1)); };
  // Each digit moves the focus on to the next cell, where the next one is typed.
  for (std::size_t i = 0; i + 1 < code.size(); ++i)
    ASSERT_TRUE(type_into(cell(i), code.substr(i, 1))) << "digit " << i + 1 << " of the code was not taken";
  // The last digit sends the code, and the cells go.
  const Pick last = focused(cell(code.size() - 1));
  ASSERT_TRUE(x::wait_until([&] {
    if (!wait_for(last, 15)) return gone(cell(code.size() - 1));
    type(code.substr(code.size() - 1));
    return wait_gone(cell(code.size() - 1), 15);
  }, 180)) << "the code was not sent";
}

void pick_character(const std::string& nick) {
  const Pick option = [&](const A11yNode& n) { return n.name.rfind(nick, 0) == 0 && n.role != "combo box"; };
  // The list's button opens and closes it: pressed again only when the list did not open.
  ASSERT_TRUE(press(named("combo box", "Персонаж для входа"), [&] { return !shown(option).empty(); }))
      << "the character list did not open";
  ASSERT_TRUE(press_away(option)) << "the character was not picked";
  ASSERT_TRUE(press_away(named("push button", "Сохранить"))) << "the dialog stayed open";
  ASSERT_TRUE(wait_gone(named("heading", "Вход выполнен"))) << "the dialog stayed open";
}

Pick account_row(const std::string& login, const std::string& nick) {
  return [=](const A11yNode& n) {
    const std::string all = n.name + n.text;
    return all.find(login) != std::string::npos && all.find(nick) != std::string::npos;
  };
}

}  // namespace velmor::test::window
