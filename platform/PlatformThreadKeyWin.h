// Inside the Windows platform only: the thread-detach half of the thread
// slots, which the library's DllMain calls on the ending thread.
#pragma once

namespace platform
{

// Runs the destructor of every slot that holds a non-null value for the
// calling thread, after clearing that value.
void RunThreadKeyDestructors();

} // namespace platform
