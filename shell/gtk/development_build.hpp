#pragma once

namespace shell::gtk {

// A development build shows the front-end's development server and has developer tools on.
inline constexpr bool kDevelopment =
#if defined(ZORVANE_DEVELOPMENT) && ZORVANE_DEVELOPMENT
    true;
#else
    false;
#endif

}  // namespace shell::gtk
