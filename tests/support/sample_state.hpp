#pragma once
// The service state the bridge and command suites feed the simulator: a user and a session that
// exercise every JSON rule the event payloads and command answers rely on.

#include "service.pb.h"

namespace test_support {

inline ::IdentifyStateSync golden_state() {
  ::IdentifyStateSync state;
  state.set_version(66048);
  state.set_conn_status(true);
  state.set_api_endpoint("http://127.0.0.1:9/api");
  state.set_screen_cap_permission(true);
  auto* user = state.mutable_auth_info();
  user->set_user_id("u1");
  user->set_username("ann");
  user->mutable_meta()->set_email("a@x");
  user->mutable_meta()->set_first_name("Ann");
  auto* data = state.mutable_session()->mutable_data();
  data->set_state(::SESSION_STATE_RUNNING);
  data->set_id("s1");
  data->set_name("Exam \"A\"");
  auto* attachment = data->add_attachments();
  attachment->set_name("a.pdf");
  attachment->set_size(4294967295u);
  attachment->set_url("https://h/a.pdf");
  data->set_form_url("");
  data->set_start_time(5);
  data->set_end_time(-1);
  return state;
}

}  // namespace test_support
