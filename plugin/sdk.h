/* The part of the games' telemetry plugin interface that Ferrolt uses,
 * declared from its documented behaviour: plain C layouts with natural
 * alignment, the same on 64-bit Linux and 64-bit Windows (fixed-width types
 * only, never `long`, which has 4 bytes on Windows), and C linkage for the two
 * entry points. */
#ifndef FERROLT_PLUGIN_SDK_H
#define FERROLT_PLUGIN_SDK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Signed, because the failure codes below are negative and success is zero. */
typedef int32_t scs_result_t;
typedef uint32_t scs_u32_t;
typedef int32_t scs_s32_t;
typedef uint64_t scs_u64_t;
typedef int64_t scs_s64_t;
typedef float scs_float_t;
typedef double scs_double_t;
typedef uint8_t scs_u8_t;
/* A borrowed pointer to text ending in a zero byte. It carries no length and can be null, as in
   the entry that ends an attribute array. */
typedef const char* scs_string_t;
/* Given at registration and handed back to the callback untouched, so what it points to must live
   as long as the registration. */
typedef void* scs_context_t;
typedef scs_u32_t scs_event_t;
typedef scs_u32_t scs_value_type_t;
typedef scs_u32_t scs_log_type_t;
typedef scs_u64_t scs_timestamp_t;

#define SCS_RESULT_ok ((scs_result_t)0)
#define SCS_RESULT_unsupported ((scs_result_t)-1)
#define SCS_RESULT_generic_error ((scs_result_t)-7)

/* The conversion wraps to 0xFFFFFFFF. It means "no index", whereas 0 is a real index, so test
   against this constant and not against zero. */
#define SCS_U32_NIL ((scs_u32_t)-1)

/* Major number in the high 16 bits, minor in the low 16. */
#define SCS_TELEMETRY_VERSION_1_01 ((scs_u32_t)0x00010001)

#define SCS_LOG_TYPE_message ((scs_log_type_t)0)
#define SCS_LOG_TYPE_warning ((scs_log_type_t)1)
#define SCS_LOG_TYPE_error ((scs_log_type_t)2)

/* These numbers cross the binary interface, so they must keep their values; the same goes for the
   result codes, flags and value types. */
#define SCS_TELEMETRY_EVENT_frame_start ((scs_event_t)1)
#define SCS_TELEMETRY_EVENT_frame_end ((scs_event_t)2)
#define SCS_TELEMETRY_EVENT_paused ((scs_event_t)3)
#define SCS_TELEMETRY_EVENT_started ((scs_event_t)4)
#define SCS_TELEMETRY_EVENT_configuration ((scs_event_t)5)
#define SCS_TELEMETRY_EVENT_gameplay ((scs_event_t)6)

/* A bit in a flags word: test it with &, since other bits may be set beside it. */
#define SCS_TELEMETRY_FRAME_START_FLAG_timer_restart ((scs_u32_t)0x00000001)

#define SCS_TELEMETRY_CHANNEL_FLAG_none ((scs_u32_t)0x00000000)
/* Registering with this bit asks for a call with a null value when the channel has none, so such a
   callback must test the pointer before reading it. */
#define SCS_TELEMETRY_CHANNEL_FLAG_no_value ((scs_u32_t)0x00000002)

#define SCS_VALUE_TYPE_INVALID ((scs_value_type_t)0)
#define SCS_VALUE_TYPE_bool ((scs_value_type_t)1)
#define SCS_VALUE_TYPE_s32 ((scs_value_type_t)2)
#define SCS_VALUE_TYPE_u32 ((scs_value_type_t)3)
#define SCS_VALUE_TYPE_u64 ((scs_value_type_t)4)
#define SCS_VALUE_TYPE_float ((scs_value_type_t)5)
#define SCS_VALUE_TYPE_double ((scs_value_type_t)6)
#define SCS_VALUE_TYPE_fvector ((scs_value_type_t)7)
#define SCS_VALUE_TYPE_dvector ((scs_value_type_t)8)
#define SCS_VALUE_TYPE_euler ((scs_value_type_t)9)
#define SCS_VALUE_TYPE_fplacement ((scs_value_type_t)10)
#define SCS_VALUE_TYPE_dplacement ((scs_value_type_t)11)
#define SCS_VALUE_TYPE_string ((scs_value_type_t)12)
/* Numbered after string and not beside u64, so the type numbers do not form a contiguous integer
   range. */
#define SCS_VALUE_TYPE_s64 ((scs_value_type_t)13)

/* One byte wide; the rest of the union's storage says nothing about the value, so read it through
   this member and not as a wider integer. */
typedef struct {
  scs_u8_t value;
} scs_value_bool_t;
typedef struct {
  scs_s32_t value;
} scs_value_s32_t;
typedef struct {
  scs_u32_t value;
} scs_value_u32_t;
typedef struct {
  scs_u64_t value;
} scs_value_u64_t;
typedef struct {
  scs_s64_t value;
} scs_value_s64_t;
typedef struct {
  scs_float_t value;
} scs_value_float_t;
typedef struct {
  scs_double_t value;
} scs_value_double_t;
/* Copying this struct copies the pointer and not the text. Text needed after the callback returns
   has to be copied out while it runs. */
typedef struct {
  scs_string_t value;
} scs_value_string_t;
typedef struct {
  scs_float_t x, y, z;
} scs_value_fvector_t;
typedef struct {
  scs_double_t x, y, z;
} scs_value_dvector_t;
/* Heading, pitch and roll as fractions of a full turn. */
typedef struct {
  /* A heading of 0.25 is 90 degrees; degrees() in records.cpp does that conversion. */
  scs_float_t heading, pitch, roll;
} scs_value_euler_t;
typedef struct {
  scs_value_fvector_t position;
  scs_value_euler_t orientation;
} scs_value_fplacement_t;
typedef struct {
  scs_value_dvector_t position;
  scs_value_euler_t orientation;
  /* Position takes 24 bytes and orientation 12, which makes 36. The doubles need 8-byte alignment,
     so the size rounds up to 40, and this member names the four extra bytes. */
  scs_u32_t _padding;
} scs_value_dplacement_t;

/* A tagged union: `type` tells which member holds the value, and it must be checked before one is
   read. */
typedef struct {
  scs_value_type_t type;
  /* Fills the gap between the 4-byte type and the union, which starts at 8 because some of its
     members are 8-byte aligned. */
  scs_u32_t _padding;
  /* As large as its largest member, the 40-byte double placement, which gives 8 + 40 = 48 bytes
     for the whole value, whatever type it carries. */
  union {
    scs_value_bool_t value_bool;
    scs_value_s32_t value_s32;
    scs_value_u32_t value_u32;
    scs_value_u64_t value_u64;
    scs_value_s64_t value_s64;
    scs_value_float_t value_float;
    scs_value_double_t value_double;
    scs_value_fvector_t value_fvector;
    scs_value_dvector_t value_dvector;
    scs_value_euler_t value_euler;
    scs_value_fplacement_t value_fplacement;
    scs_value_dplacement_t value_dplacement;
    scs_value_string_t value_string;
  };
} scs_value_t;

/* Attribute arrays are walked in steps of this struct's size, 8 + 4 + 4 + 48 = 64 bytes. With a
   wrong size the first entry would still read correctly and the later ones would not. */
typedef struct {
  scs_string_t name;
  /* SCS_U32_NIL for an attribute that is not indexed; build_mapped_record skips the others. */
  scs_u32_t index;
  scs_u32_t _padding;
  scs_value_t value;
} scs_named_value_t;

typedef struct {
  scs_u32_t flags;
  scs_u32_t _padding;
  scs_timestamp_t render_time;
  scs_timestamp_t simulation_time;
  scs_timestamp_t paused_simulation_time;
} scs_telemetry_frame_start_t;

/* Attributes end with an entry whose name is null. */
typedef struct {
  scs_string_t id;
  /* No count comes with the array, so a reader must stop at the null name. */
  const scs_named_value_t* attributes;
} scs_telemetry_configuration_t;

/* Same layout as the configuration struct, but a type of its own, so the two kinds of event cannot
   be mixed up without a cast. */
typedef struct {
  scs_string_t id;
  const scs_named_value_t* attributes;
} scs_telemetry_gameplay_event_t;

typedef void (*scs_log_t)(scs_log_type_t type, scs_string_t message);

/* event_info has no type of its own: the event number decides which struct to cast it to, such as
   scs_telemetry_frame_start_t for frame_start. */
typedef void (*scs_telemetry_event_callback_t)(scs_event_t event, const void* event_info,
                                               scs_context_t context);
typedef scs_result_t (*scs_telemetry_register_for_event_t)(scs_event_t event,
                                                           scs_telemetry_event_callback_t callback,
                                                           scs_context_t context);
/* Takes no callback or context: the event number alone names the registration to remove. */
typedef scs_result_t (*scs_telemetry_unregister_from_event_t)(scs_event_t event);

/* The pointed-to value belongs to the caller, so copy what is needed before returning. */
typedef void (*scs_telemetry_channel_callback_t)(scs_string_t name, scs_u32_t index,
                                                 const scs_value_t* value, scs_context_t context);
/* The type asked for here decides which union member the callback reads, so the two must agree. A
   channel without an index takes SCS_U32_NIL. */
typedef scs_result_t (*scs_telemetry_register_for_channel_t)(
    scs_string_t name, scs_u32_t index, scs_value_type_t type, scs_u32_t flags,
    scs_telemetry_channel_callback_t callback, scs_context_t context);
/* Name, index and type together identify the registration, so repeat the ones used to register. */
typedef scs_result_t (*scs_telemetry_unregister_from_channel_t)(scs_string_t name, scs_u32_t index,
                                                                scs_value_type_t type);

typedef struct {
  scs_string_t game_name;
  scs_string_t game_id;
  scs_u32_t game_version;
  scs_u32_t _padding;
  scs_log_t log;
} scs_sdk_init_params_v100_t;

typedef struct {
  /* Must stay first: its 32 bytes place the four function pointers at 32, 40, 48 and 56. */
  scs_sdk_init_params_v100_t common;
  scs_telemetry_register_for_event_t register_for_event;
  scs_telemetry_unregister_from_event_t unregister_from_event;
  scs_telemetry_register_for_channel_t register_for_channel;
  scs_telemetry_unregister_from_channel_t unregister_from_channel;
} scs_telemetry_init_params_v101_t;

typedef scs_telemetry_init_params_v101_t scs_telemetry_init_params_t;

/* Windows exports the two entry points through the library's .def file, with
 * their plain names; the one 64-bit Windows calling convention applies. */
#ifdef _WIN32
#define SCS_PLUGIN_ENTRY
#else
/* Keeps the entry points exported when the library is built with hidden visibility, so the game
   can find them by name. */
#define SCS_PLUGIN_ENTRY __attribute__((visibility("default")))
#endif

/* The version settles the layout behind `params`, so check it before reading through the pointer. */
SCS_PLUGIN_ENTRY scs_result_t scs_telemetry_init(scs_u32_t version,
                                                 const scs_telemetry_init_params_t* params);
SCS_PLUGIN_ENTRY void scs_telemetry_shutdown(void);

#ifdef __cplusplus
}

/* A layout that drifts from the game's would still compile and then read wrong bytes at run time;
   these checks turn that into a build error. They also reject a 32-bit build, where pointers take
   4 bytes. */
static_assert(sizeof(scs_value_dplacement_t) == 40, "double placement layout");
static_assert(sizeof(scs_value_t) == 48, "value layout");
static_assert(sizeof(scs_named_value_t) == 64, "named value layout");
static_assert(sizeof(scs_telemetry_frame_start_t) == 32, "frame start layout");
static_assert(sizeof(scs_telemetry_init_params_v101_t) == 64, "init parameters layout");
static_assert(offsetof(scs_value_t, value_bool) == 8, "value union after the type and padding");
static_assert(offsetof(scs_value_dplacement_t, orientation) == 24, "double placement layout");
static_assert(offsetof(scs_named_value_t, value) == 16, "named value layout");
static_assert(offsetof(scs_telemetry_frame_start_t, paused_simulation_time) == 24,
              "frame start layout");
static_assert(offsetof(scs_sdk_init_params_v100_t, log) == 24, "common init parameters layout");
static_assert(offsetof(scs_telemetry_init_params_v101_t, register_for_event) == 32,
              "init parameters layout");
/* Two 8-byte pointers after offset 32, so a member added or removed between them is caught. */
static_assert(offsetof(scs_telemetry_init_params_v101_t, register_for_channel) == 48,
              "init parameters layout");
static_assert(offsetof(scs_telemetry_configuration_t, attributes) == 8, "configuration layout");
static_assert(offsetof(scs_telemetry_gameplay_event_t, attributes) == 8, "gameplay event layout");
static_assert(offsetof(scs_value_t, value_dplacement) == 8,
              "value union after the type and padding");
static_assert(offsetof(scs_sdk_init_params_v100_t, game_version) == 16,
              "common init parameters layout");
static_assert(offsetof(scs_named_value_t, index) == 8, "named value layout");
static_assert(sizeof(scs_value_fplacement_t) == 24, "float placement layout");
#endif

#endif
