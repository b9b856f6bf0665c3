// Reading the job JSON: the public headers of this folder. Other folders
// include this face or the header they need among those it names; any other
// header here is private to the folder.
//
//   communication_type.hpp           the host-communication record: syntax
//                                    flavour and the host's monitor function
//   get_value_from_jptr_ib.hpp       typed getters of JSON values on a node or
//                                    by key below a parent
//   info_consts.hpp                  storage-order codes of a host dataset
//   json_value_types.hpp             the kinds of value a member of the job may
//                                    hold, and the test of a node's kind
//   nwk_dump_json_ib.hpp             debug dumps of JSON trees and texts
//   nwk_general_json_utilities.hpp   small tree operations shared by the
//                                    rewrites of the job JSON
//   report_json_error_ib.hpp         the one wording for bad JSON input:
//                                    report_json_error, report_if_json_key_duplicated,
//                                    parse_any_json_errors
//   update_number_of_levels.hpp      the level count of a factor description
#pragma once

#include "json/communication_type.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/info_consts.hpp"
#include "json/json_value_types.hpp"
#include "json/nwk_dump_json_ib.hpp"
#include "json/nwk_general_json_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "json/update_number_of_levels.hpp"
