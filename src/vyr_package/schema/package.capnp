# The application package file. Struct sizes and field positions are part of
# the file format: fields are declared in the order that gives the fixed
# layout under the standard allocation rules.
@0xdc35896b7890124c;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vyr_package::schema");

using Profile = import "profile.capnp";

# The root: 2 data words, 12 pointers.
struct Application {
  formatVersion @0 :UInt32;
  compilerVersion @1 :Text;
  target @2 :Text;
  tileMemoryBase @3 :UInt32;
  tileMemorySize @4 :UInt32;
  tiles @5 :List(TileImage);
  inputs @6 :List(Binding);
  outputs @7 :List(Binding);
  weights @8 :List(Binding);
  hostExchange @9 :HostExchange;
  entryPoints @10 :List(EntryPoint);
  deviceConfigWrites @11 :List(DeviceConfigWrite);
  profileTiles @12 :List(TileProfilePlan);
  debugSymbols @13 :List(DebugSymbol);
  debugRegions @14 :List(DebugRegion);
}

# 2 data words, 1 pointer.
struct TileImage {
  physicalTile @0 :UInt32;
  entryAddress @1 :UInt32;
  reserved @2 :UInt32;
  completionAddress @3 :UInt32;
  segments @4 :List(Segment);
}

# 2 data words, 1 pointer; data bytes 12..15 unused.
struct Segment {
  address @0 :UInt32;
  memorySize @1 :UInt32;
  flags @2 :UInt32;
  data @3 :Data;
}

# 0 data words, 4 pointers.
struct Binding {
  name @0 :Text;
  elementType @1 :Text;
  shape @2 :List(UInt32);
  slices @3 :List(RegionSlice);
}

# 3 data words, 0 pointers.
struct RegionSlice {
  tile @0 :UInt32;
  address @1 :UInt32;
  fileOffset @2 :UInt64;
  length @3 :UInt64;
}

# 2 data words, 3 pointers.
struct HostExchange {
  startupMark @0 :UInt32;
  commandPage @1 :UInt32;
  commandOffset @2 :UInt64;
  pages @3 :List(HostPage);
  attachPages @4 :List(UInt32);
  calls @5 :List(HostCall);
}

# 2 data words, 0 pointers; data bytes 4..7 unused.
struct HostPage {
  id @0 :UInt32;
  size @1 :UInt64;
}

# 2 data words, 5 pointers. The one field with a non-zero default: a data
# section too short to hold `invocations` reads as one invocation.
struct HostCall {
  command @0 :UInt32;
  phases @1 :UInt32;
  invocations @2 :UInt32 = 1;
  name @3 :Text;
  inputSlices @4 :List(HostSlice);
  outputSlices @5 :List(HostSlice);
  inputBatchEnds @6 :List(UInt32);
  outputBatchEnds @7 :List(UInt32);
}

# 4 data words, 0 pointers; data bytes 4..7 unused.
struct HostSlice {
  page @0 :UInt32;
  pageOffset @1 :UInt64;
  hostOffset @2 :UInt64;
  length @3 :UInt64;
}

# 1 data word, 1 pointer.
struct EntryPoint {
  reserved0 @0 :UInt32;
  reserved1 @1 :UInt32;
  name @2 :Text;
}

# 1 data word, 0 pointers.
struct DeviceConfigWrite {
  offset @0 :UInt32;
  value @1 :UInt32;
}

# 1 data word, 1 pointer; data bytes 4..7 unused.
struct TileProfilePlan {
  tile @0 :UInt32;
  steps @1 :List(Profile.ProfileStep);
}

# 1 data word, 1 pointer; data bytes 4..7 unused.
struct DebugSymbol {
  address @0 :UInt32;
  name @1 :Text;
}

# 2 data words, 1 pointer; data bytes 12..15 unused.
struct DebugRegion {
  tile @0 :UInt32;
  address @1 :UInt32;
  size @2 :UInt32;
  name @3 :Text;
}
